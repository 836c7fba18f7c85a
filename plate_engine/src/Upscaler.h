// The learned enlarger: a small super-resolution net that enlarges a grey picture k times, drawing
// the sharp strokes a cubic interpolation blurs. Used on small plates only.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace plate_engine {

// The learned enlarger's file in the model folder.
inline constexpr const char* kUpscalerFile = "esrgan_medium_x4.onnx";

class Upscaler {
public:
    Upscaler();
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // Loads the net (kUpscalerFile) from `folder` and finds its scale by a first run; false with
    // the reason (naming the file) otherwise.
    bool load(const std::string& folder, int threads, std::string& error);

    // The enlargement factor (0 before a successful load).
    int scale() const;

    // An 8-bit grey picture enlarged scale() times; empty for an empty or other picture, or when
    // the net fails. Safe from several threads.
    cv::Mat enlarge(const cv::Mat& grey) const;

    // The area of `grey` that a crop of `size` sampled through `toImage` (crop pixel to image
    // point) covers, enlarged; `toImage` becomes the map from crop pixel to a point of the returned
    // picture. Empty, with `toImage` unchanged, when the net fails or the area is empty.
    cv::Mat enlargeUnder(const cv::Mat& grey, cv::Matx23f& toImage, cv::Size size) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plate_engine
