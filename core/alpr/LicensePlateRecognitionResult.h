// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The plate result records that the client receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

// One reading of a plate result.
class AnalyzeResultCS {
public:
    std::optional<std::string> licensePlateSearch;
    std::optional<std::string> licensePlate;
    float confidence = 0;
    int32_t index = 0;
    int32_t sPlateIndex = 0;
    int32_t matIndex = 0;
    int32_t score = 0;
    int32_t score3 = 0;
    int32_t totalScore = 0;
    int32_t y = 0;
    int32_t x = 0;
    bool isVN = false;
    bool flagExImg = false;
    int32_t JPDetectionIndex = -1;
    bool isHandFormat = false;
    bool allowMergeResult = true;
};

// Parts of a Japanese plate; never filled by this system.
class JPLiscensePlateResult {
public:
    std::optional<std::vector<std::string>> liscensePlateParts;
    std::optional<std::vector<float>> liscensePlatePartConfs;
    bool isOwnerServer = false;
    int16_t width = 0;
    int16_t height = 0;
    float conf = 0;
};

// One plate result: a vehicle that passed, with its chosen reading, direction and snapshots.
class LicensePlateRecognitionResult {
public:
    std::optional<std::string> licensePlateNumber;
    std::optional<std::string> licensePlateNumberSearch;
    std::optional<std::string> fullImgPath;
    std::optional<std::string> plateImgPath;
    std::optional<std::string> fullImgPathEx;
    std::optional<std::vector<std::shared_ptr<AnalyzeResultCS>>> analyzeResults;
    bool notFoundPlate = false;
    float confidence = 0;
    int32_t cameraId = -1;
    std::optional<platform::LocalDateTime> time;
    bool inDirection = true;
    uint64_t timeSeconds = 0;
    int32_t detectedSessionId = 0;
    int32_t bestIndex = 0;
    int32_t numOfCandidateResult = 0;
    int32_t distanceY = 0;
    bool hasDirection = false;
    bool isWaitNextDetectionResult = false;
    bool useOtherServerVA = false;
    float standStillConf = 0;
    int16_t numOfMove = 0;
    bool priorityEnter = true;
    std::shared_ptr<JPLiscensePlateResult> jpLP;
};

// The reading of a still image: Zelmor_ALPR_Core::LicensePlateRecognitionResult2.
#include "base/ClientRecords.h"
