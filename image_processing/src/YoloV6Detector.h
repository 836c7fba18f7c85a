// Vehicle detector on an ONNX network of the YOLOv6 layout, run by OpenCV's dnn: input
// [1, 3, S, S] RGB scaled to 0..1; output [1, n, 5 + C] rows of centre x, centre y, width, height
// (input pixels), objectness and C class scores (COCO order).
#pragma once

#include <string>

#include <opencv2/dnn.hpp>

#include "Backends.h"

namespace zelmor_image_processing {

class YoloV6Detector : public IVehicleDetector {
public:
    // Raises a std::exception naming the file when it cannot be read, or when the network's
    // output is not of the layout above.
    explicit YoloV6Detector(const std::string& onnx_path);

    // The frame is letterboxed into the input (grey 114 around it). An object is kept when its
    // objectness and objectness x best class score are at least score_threshold; its box is mapped
    // back to the frame and clamped to it.
    std::vector<VehicleBox> detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                   unsigned top_k) override;

    cv::Size input_size() const { return input_; }

private:
    cv::Mat forward(const cv::Mat& frame, float& scale, float& pad_x, float& pad_y);

    std::string path_;
    cv::dnn::Net net_;
    cv::Size input_{640, 640};
};

}  // namespace zelmor_image_processing
