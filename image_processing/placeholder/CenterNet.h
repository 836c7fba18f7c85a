// Stand-in for the CenterNet object model until its own implementation is in this tree; the same
// interface. Input "images" [1, 3, S, S] RGB 0..255 stretched; outputs "keypoints"
// [1, 80, S/4, S/4] (class heatmaps) and "wh" [1, 4, S/4, S/4] (left, top, right, bottom distances).
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

struct CenterNetBox {
    cv::Rect2f box;  // frame pixels
    float score;
    int coco_class;
};

class CenterNetModel {
public:
    explicit CenterNetModel(const std::string& onnx_path);  // throws std::runtime_error naming the file
    std::vector<CenterNetBox> detect(const cv::Mat& bgr, float score_threshold = 0.3f);  // throws on empty image
    int input_size() const { return size_; }

private:
    cv::dnn::Net net_;
    int size_ = 320;
};
