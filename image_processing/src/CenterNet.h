// The default person and vehicle detector: a MobileNetV3 CenterNet trained on COCO-80, run with
// OpenCV's dnn module from the ONNX file the build converts.
//
// The network takes `images` [1, 3, S, S]: the frame stretched to S x S (no letterbox), RGB, raw
// 0..255 values. It gives `keypoints` [1, 80, S/4, S/4], one heatmap per COCO class after the
// sigmoid (0 person, 1 bicycle, 2 car, 3 motorcycle, 5 bus, 7 truck, ...), and `wh` [1, 4, S/4,
// S/4], the left, top, right and bottom distances in input pixels of a box from the point
// (4x, 4y) of its cell.
//
// Threads: a CenterNetModel may be shared; detect() runs one frame at a time (it holds the
// model's lock through the forward pass). decode_centernet and centernet_input keep no state.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <mutex>
#include <string>
#include <vector>

struct CenterNetBox {
    cv::Rect2f box;   // in frame pixels, inside the frame
    float score;      // the class heatmap's value at the box's centre, 0..1
    int coco_class;   // 0..79
};

// How heatmaps become boxes.
struct CenterNetDecodeSettings {
    float score_threshold = 0.3f;
    float nms_threshold = 0.45f;   // intersection over union above which a same-class box is dropped
    int top_k = 100;               // local maxima kept over all classes, before the threshold
};

// Boxes from the two maps of one frame: local maxima of a 3x3 window, the top_k best over all
// classes, those at or above the threshold, scaled from S x S input pixels to the frame, the best
// of overlapping boxes of a class, clamped to the frame. Sorted by score, best first.
// keypoints: CV_32F [1, C, H, W]; wh: CV_32F [1, 4, H, W]; input_size: S. Throws
// std::invalid_argument when the maps do not have these shapes.
std::vector<CenterNetBox> decode_centernet(const cv::Mat& keypoints, const cv::Mat& wh, int input_size,
                                           cv::Size frame, const CenterNetDecodeSettings& settings = {});

// The network's input image for a BGR frame (8-bit, 1, 3 or 4 channels): size x size, RGB, CV_8UC3.
cv::Mat centernet_input(const cv::Mat& bgr, int size);

class CenterNetModel {
public:
    // Reads and checks the model: input `images` [1, 3, S, S], outputs `keypoints` and `wh` of the
    // shapes above. Throws std::runtime_error naming the file when it is missing, unreadable or
    // of another layout.
    explicit CenterNetModel(const std::string& onnx_path);

    // Throws std::runtime_error("Image is empty") for an empty image.
    std::vector<CenterNetBox> detect(const cv::Mat& bgr, float score_threshold = 0.3f);

    // The raw maps for a frame (copies, CV_32F [1, 80, S/4, S/4] and [1, 4, S/4, S/4]).
    void forward(const cv::Mat& bgr, cv::Mat& keypoints, cv::Mat& wh);

    int input_size() const { return size_; }

private:
    void run(const cv::Mat& bgr, cv::Mat& keypoints, cv::Mat& wh);

    std::mutex lock_;
    cv::dnn::Net net_;
    int size_ = 0;
};
