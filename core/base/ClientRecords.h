// Floor 2, base/ (includes platform).
// Records that the client hands in or gets back from the client operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelmor_ALPR_Core {

class PlaybackCameraInfoCS {
public:
    int32_t playbackTimeSeconds = 0;
    float speed = 1.0f;
    bool isNeedSeekgFrame = false;
    std::string recordPath;
    PlaybackCameraInfoCS Clone() const { return *this; }
};

class ExportVideoInfoCS {
public:
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FPS = 0;
    int32_t BitRate = 0;
    int32_t TimeStartSeconds = 0;
    int32_t TimeEndSeconds = 0;
    int32_t TimeEndDay = 0;
    std::string ExportId;
    std::vector<std::string> ExportPathList;
    std::string OutputVideoPath;
};

class RecognitionResultFromOtherServer {
public:
    std::string licensePlateNumber;
    float confidence = 0;
    int32_t vaIndex = 0;
    int32_t detectedSessionId = 0;
    int32_t detectedMatIndex = 0;
    int32_t detectionIndex = 0;
    int32_t plateIndex = 0;
    int32_t score3 = 0;
    bool isLowConf = false;
    bool notFoundPlate = false;
    int16_t px = 0;
    int16_t py = 0;
};

class RecordCameraResult {
public:
    int32_t startSec = 0;
    int32_t endSec = 0;
    int32_t totalFileSize = 0;
    std::optional<std::vector<std::pair<int32_t, int32_t>>> listTime;  // none when the writer gave no runs
};

class ExportVideoResult {
public:
    std::optional<std::string> ErrMessage;  // none on success
    bool IsSuccess = false;
};

class LicensePlateRecognitionResult2 {
public:
    std::string licensePlateNumber;
    std::string countryCode;
    float confidence = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

}  // namespace Zelmor_ALPR_Core
