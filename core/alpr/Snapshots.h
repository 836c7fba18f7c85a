// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Completing a plate result: its common fields and direction, the snapshot files under
// "OpenCVData" in the base folder, and the delivery to the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <opencv2/core.hpp>

#include "alpr/AnalyticsResultData.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "alpr/PlateTextChoice.h"

// Fills cameraId, time, timeSeconds, analyzeResults, detectedSessionId, bestIndex (and
// useOtherServerVA for the outside service), then the direction with standStillConf and
// numOfMove, and priorityEnter.
void fill_result_common_fields(LicensePlateRecognitionResult& result, AnalyticsResultData& resultData,
                               const std::vector<std::shared_ptr<AnalyzeResultCS>>& records, int32_t best,
                               bool otherServer);

// Writes the main picture, the plate crop and the extra pictures, setting the path fields of the
// pictures that were written. imageCounter numbers the files (shared by all cameras).
void write_result_snapshots(LicensePlateRecognitionResult& result, AnalyticsResultData& resultData,
                            const std::vector<std::shared_ptr<AnalyzeResultCS>>& records, int32_t best,
                            const cv::Mat& image, int32_t mainImageId, bool otherServer, int32_t& imageCounter,
                            const ImageLookup& getImage);

// Hands the result to the client with NEW_LICENSE_PLATE_DETECTED.
void deliver_result(std::shared_ptr<LicensePlateRecognitionResult> result);

// The plate crop rectangle of the best reading in an image of the given size, clamped as the
// snapshots clamp it and clipped to the image; empty when nothing of it lies inside.
cv::Rect plate_crop_rect(const AnalyzeResult& bestEntry, bool otherServer, cv::Size imageSize);
