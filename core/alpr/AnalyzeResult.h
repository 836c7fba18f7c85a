// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// One plate reading: the text and box of one plate found in one frame, with the bookkeeping that
// tracks, the outside recognition service and the analysis add to it.
#pragma once

#include <cstdint>

class AnalyzeResult {
public:
    AnalyzeResult() = default;
    AnalyzeResult(const AnalyzeResult&) = default;
    // Both assignments copy the whole record; the source is left as it was.
    AnalyzeResult& operator=(const AnalyzeResult&) = default;
    AnalyzeResult& operator=(AnalyzeResult&& other) noexcept {
        *this = static_cast<const AnalyzeResult&>(other);
        return *this;
    }

    // Every field back to its construction value except trackDistance.
    void reset();
    // Every field of res except licensePlate, countryCode, ny and trackDistance.
    void copy(AnalyzeResult res);

    char licensePlate[64] = {};
    char countryCode[5] = {};
    float confidence = 0;
    int16_t plateIndex = -1;
    bool isWaitingServer = false;
    int16_t plateWidth = -1;
    int16_t ny = -1;
    int32_t matIndex = 0;
    float trackDistance = 0;
    int16_t x = 0, y = 0;
    int16_t originalX = -1, originalY = -1;
    int16_t width = 0, height = 0;
    int32_t detectionIndex = -1;
    int32_t score3 = 0;
    bool isHandFormat = false;
    bool isVN = false;
    bool isLowConf = false;
};
