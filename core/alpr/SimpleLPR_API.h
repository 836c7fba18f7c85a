// The plate engine wrapper.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "alpr/AnalyzeResult.h"

class SimpleLPR_API {
public:
    bool initialize(float cfs);
    void release();
    bool IsError() const { return !isOk; }
    const char* GetLastError() const { return lastError; }
    const char* GetInfo() const { return info; }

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
