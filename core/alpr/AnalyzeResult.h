// One plate reading.
#pragma once

#include <cstdint>

class AnalyzeResult {
public:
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
