// Object detector on a Darknet network (configuration and weights files), run by OpenCV's dnn.
#pragma once

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "Backends.h"

namespace zelmor_image_processing {

class DarknetDetector : public IObjectDetector {
public:
    // Raises a std::exception naming the file when either cannot be read or the network cannot be
    // made from them.
    DarknetDetector(const std::string& cfg_path, const std::string& weights_path);

    // The frame is stretched to the network's size (no letterbox), RGB, scaled to 0..1. A box is
    // kept when its objectness and its best class score are above threshold; overlaps above 0.4
    // within a class are suppressed; x and y are clamped at 0. Best score first.
    std::vector<ObjectBox> detect(const cv::Mat& frame, float threshold) override;

    int net_width() const { return width_; }
    int net_height() const { return height_; }

private:
    cv::dnn::Net net_;
    std::vector<std::string> outputs_;
    int width_ = 0;
    int height_ = 0;
};

// The width and height of the [net] section of a Darknet configuration; throws when absent.
cv::Size darknet_net_size(const std::string& cfg_path);

}  // namespace zelmor_image_processing
