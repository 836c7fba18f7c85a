// Building track copies for the analysis tests.
#pragma once

#include <cstring>
#include <string>

#include "alpr/AnalyticsResultData.h"

namespace analysis_test {

struct Reading {
    std::string plate;
    std::string country;
    float confidence = 0.9f;
    int x = 100, y = 100;
    int score3 = 21;
    int matIndex = 1;
    int width = 100, height = 30;
};

inline AnalyzeResult MakeEntry(const Reading& r) {
    AnalyzeResult e;
    std::strncpy(e.licensePlate, r.plate.c_str(), sizeof e.licensePlate - 1);
    std::strncpy(e.countryCode, r.country.c_str(), sizeof e.countryCode - 1);
    e.confidence = r.confidence;
    e.x = static_cast<int16_t>(r.x);
    e.y = static_cast<int16_t>(r.y);
    e.score3 = r.score3;
    e.matIndex = r.matIndex;
    e.width = static_cast<int16_t>(r.width);
    e.height = static_cast<int16_t>(r.height);
    e.isVN = r.country == "VN";
    return e;
}

// A copy of a local camera's track: rectangle 1024 x 576, session 7, camera 3.
inline AnalyticsResultData MakeCopy(std::initializer_list<Reading> readings) {
    AnalyticsResultData d;
    for (const auto& r : readings) d.results[d.resultCount++] = MakeEntry(r);
    d.vaRectWidth = 1024;
    d.vaRectHeight = 576;
    d.cameraId = 3;
    d.detectionSessionId = 7;
    return d;
}

// Readings at the given box corners (the rest as Reading's defaults).
inline AnalyticsResultData MakeMovingCopy(std::initializer_list<std::pair<int, int>> corners) {
    AnalyticsResultData d = MakeCopy({});
    for (auto [x, y] : corners) {
        Reading r{"51A-123.45", "VN", 0.95f, x, y};
        d.results[d.resultCount++] = MakeEntry(r);
    }
    d.enableMotionDirectionDetect = true;
    return d;
}

}  // namespace analysis_test
