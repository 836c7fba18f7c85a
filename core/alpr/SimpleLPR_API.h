// The plate engine wrapper.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "alpr/AnalyzeResult.h"

// Full-size and working image sizes; the smaller ratio maps engine boxes back to the full-size image.
class ConvertOriginal {
public:
    ConvertOriginal() = default;
    ConvertOriginal(int32_t fw, int32_t fh, int32_t ww, int32_t wh)
        : fullWidth(fw), fullHeight(fh), workWidth(ww), workHeight(wh) {}
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    int32_t workWidth = 0;
    int32_t workHeight = 0;
    float get_ratio() const;
};

class SimpleLPR_API {
public:
    bool initialize(float cfs);
    void release();
    bool IsError() const { return !isOk; }
    const char* GetLastError() const { return lastError; }
    const char* GetInfo() const { return info; }

    // Analyses an 8-bit BGR image on processor 1; true when candidates wait for GetResult.
    bool AnalyzeFromMat(const cv::Mat& image);
    // The same, light-balanced first when isAutoLightBalance is set.
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool isAutoLightBalance);
    // The readings of the waiting candidates: an array of 6 (caller frees with delete[]) or nullptr.
    AnalyzeResult* GetResult(ConvertOriginal* convertOriginal);

    // Decodes an encoded image into 8-bit grey; a missing array gives a black 50 x 50 image of three
    // channels; bytes that do not decode give an empty image.
    static cv::Mat ConvertByteArrayToMat(const std::vector<uint8_t>* byteArray);
    // One-shot reading of a grey image: an array of 10 readings (caller frees with delete[]) or nullptr.
    AnalyzeResult* Analyze(const cv::Mat& image);

    bool isOk = false;
    char lastError[256] = {};
    char info[128] = {};
    bool isPhilipinCountryCode = false;
    bool isJapaneseCountryCode = false;
    bool isVietnamCountryCode = false;
    bool isDetectForceIsPlate = false;
};

extern SimpleLPR_API simpleLPRGlobal;
extern SimpleLPR_API* const simpleLPR;
extern "C" SimpleLPR_API* GetSimpelprApiGlobalObject();
