#include "alpr/SimpleLPR_API.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>

SimpleLPR_API simpleLPRGlobal;
SimpleLPR_API* const simpleLPR = &simpleLPRGlobal;
extern "C" SimpleLPR_API* GetSimpelprApiGlobalObject() { return &simpleLPRGlobal; }

bool SimpleLPR_API::initialize(float) {
    isOk = false;
    std::snprintf(lastError, sizeof(lastError), "%s", "plate engine library not available");
    return false;
}

void SimpleLPR_API::release() { isOk = false; }

cv::Mat SimpleLPR_API::ConvertByteArrayToMat(const std::vector<uint8_t>* byteArray) {
    if (!byteArray) return cv::Mat(50, 50, CV_8UC3, cv::Scalar(0, 0, 0));
    if (byteArray->empty()) return cv::Mat();
    try {
        return cv::imdecode(*byteArray, cv::IMREAD_GRAYSCALE);
    } catch (...) {
        return cv::Mat();
    }
}

AnalyzeResult* SimpleLPR_API::Analyze(const cv::Mat&) { return nullptr; }
