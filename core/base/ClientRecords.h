// Floor 2, base/ (includes platform).
// Records that the client hands in or gets back from the client operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ClientObject.h"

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
    int32_t vaIndex = -1;
    // Taken as the width of the plate the service found, in pixels of the image it was sent.
    int32_t detectedSessionId = 0;
    int32_t detectedMatIndex = 0;
    int32_t detectionIndex = 0;
    int32_t plateIndex = 0;
    int32_t score3 = 0;
    bool isLowConf = false;
    bool notFoundPlate = false;
    // Corner of the found plate inside the image that was sent; -1 when not given.
    int16_t px = -1;
    int16_t py = -1;
};

// A rectangle of the client binding (x, y, width, height).
struct Rectangle {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Width = 0;
    int32_t Height = 0;
};

// The payload of DETECT_PLATE_BY_LPR_SERVER and DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA: one plate
// image for the outside recognition service, answered later by its request id.
class DetectOtherServerVAParams {
public:
    std::string imageData;  // base64 of the JPEG image
    int16_t cameraId = 0;
    int16_t plateIndex = 0;
    int32_t detectionIndex = 0;  // the request id
    int32_t detectionSessionId = 0;
    std::optional<Rectangle> rect;  // the crop inside the stored image (DETECT_PLATE_BY_LPR_SERVER only)
    int32_t matIndex = 0;           // the stored image (DETECT_PLATE_BY_LPR_SERVER only)
};

// One plate read by the client during a synchronous exchange: a request carries the base64 JPEG
// crop in countryCode, and the client writes licensePlateNumber and confidence before it returns.
class ExAnalyzeResultCS {
public:
    std::string licensePlateNumber;
    std::string countryCode;
    float confidence = 0;
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
};

class ExAnalyzeResultsCS {
public:
    std::optional<std::vector<ExAnalyzeResultCS>> result;
};

class ExAnalyzeResultData {
public:
    ClientObject ptr;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t step1 = 0;
    bool hasResult = false;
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
