// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Choosing the text of a plate result from the readings of a track copy: the vote of local
// reading, and the choice by plate width for cameras whose readings the outside service answers.
// Pure decisions; the images they consult come from the lookup they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "alpr/AnalyticsResultData.h"
#include "alpr/LicensePlateRecognitionResult.h"


// The plate text without ".", "-" and " ".
std::string plate_search_key(const std::string& licensePlate);

enum class PlateOutcome {
    NoResult,  // nothing is reported
    NotFound,  // a result without a plate text of its own
    Found,     // a result naming a reading
};

struct PlateChoice {
    PlateOutcome outcome = PlateOutcome::NoResult;
    std::vector<std::shared_ptr<AnalyzeResultCS>> records;  // one per used entry, in order
    int32_t best = -1;                                        // index of the chosen reading
    std::optional<std::string> licensePlateNumber;
    std::optional<std::string> licensePlateNumberSearch;
    float confidence = 0;
    bool notFoundPlate = false;
    cv::Mat image;             // the picture for the snapshots (may be empty)
    int32_t mainImageId = -1;  // the stored image the picture came from (local reading)
    std::string logEntry;      // local reading: the entry for the daily log (written at LogLevel 0)
    std::string consoleLine;   // local reading with a text: the line for standard output
};

using ImageLookup = std::function<cv::Mat(int32_t matIndex)>;

// Local reading (Vietnam, Philippines or no country mode). May repair entries of the copy.
PlateChoice choose_vn_plate(AnalyticsResultData& resultData, const ImageLookup& getImage);

// Readings answered by the outside service. The picture is a deep copy.
PlateChoice choose_other_server_plate(AnalyticsResultData& resultData, const ImageLookup& getImage);

// The log entry of a result of the outside service, once its direction is known.
std::string other_server_log_entry(const AnalyticsResultData& resultData, int32_t best, bool inDirection);
