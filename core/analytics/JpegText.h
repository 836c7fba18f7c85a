// Floor 3, analytics/ (includes base).
// A picture as the client's events carry it: a JPEG at quality 100, as base64 text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/Base64.h"

// None when the picture cannot be encoded; OpenCV's reason, when it gave one, in why.
inline std::optional<std::string> JpegBase64(const cv::Mat& image, std::string* why = nullptr) {
    std::vector<uint8_t> jpeg;
    try {
        if (!cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100})) return std::nullopt;
    } catch (const cv::Exception& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
    return base64_encode(jpeg);
}
