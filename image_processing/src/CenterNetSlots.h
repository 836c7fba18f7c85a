// The CenterNet object model in the module's two detector slots: objects, and parking-lot vehicles
// (its COCO classes are the module's class ids, so the vehicle statuses follow from them).
#pragma once

#include <string>

#include "Backends.h"
#include "CenterNet.h"

namespace zelmor_image_processing {

class CenterNetObjects : public IObjectDetector {
public:
    explicit CenterNetObjects(const std::string& onnx_path) : model_(onnx_path) {}
    std::vector<ObjectBox> detect(const cv::Mat& frame, float threshold) override;

private:
    CenterNetModel model_;
};

class CenterNetVehicles : public IVehicleDetector {
public:
    explicit CenterNetVehicles(const std::string& onnx_path) : model_(onnx_path) {}
    std::vector<VehicleBox> detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                   unsigned top_k) override;

private:
    CenterNetModel model_;
};

}  // namespace zelmor_image_processing
