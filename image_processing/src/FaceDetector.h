// Face detector on an ONNX network run by OpenCV's dnn. The network's layout is told by its
// outputs (their shapes, never their order or names):
//  - SCRFD: nine outputs, scores [n, 1], boxes [n, 4] and five landmarks [n, 10] at strides 8, 16
//    and 32 with two anchors a cell (n = 2 x cells of the stride); input [1, 3, S, S] (640 when
//    the file leaves it open), RGB, (p - 127.5) / 128; anchor centres at (column, row) x stride;
//    distances in strides.
//  - BlazeFace: four outputs, score logits [1, n, 1] and regressors [1, n, 16] over the anchors of
//    a 16-pixel grid (two a cell) and a 32-pixel grid (six a cell); input [1, S, S, 3], RGB,
//    p / 127.5 - 1; anchors at ((column + 0.5) / g, (row + 0.5) / g); regressors in input pixels:
//    centre offset, width, height, then six keypoints (eyes, nose, mouth, ears).
// Either way the frame is letterboxed into the input with black padding, and boxes and landmarks
// are mapped back to the frame and clamped to it.
#pragma once

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "Backends.h"

namespace zelmor_image_processing {

class FaceDetector : public IFaceDetector {
public:
    enum class Layout { Scrfd, BlazeFace };

    // Raises a std::exception saying why when the file cannot be read or its outputs are of neither
    // layout ("not a face detector: N outputs").
    explicit FaceDetector(const std::string& onnx_path);

    // SCRFD suppresses overlaps above iou_threshold; BlazeFace, whose anchors lie closer, at 0.3 at
    // most.
    std::vector<FaceBox> detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                unsigned top_k) override;

    Layout layout() const { return layout_; }
    cv::Size input_size() const { return input_; }

private:
    // One output as the decoder reads it: rows of `width` floats.
    struct Output {
        const float* data = nullptr;
        int rows = 0, width = 0;
    };
    struct Letterbox {
        float scale = 1, pad_x = 0, pad_y = 0;
        // A point of the input in the frame's pixels, clamped to the frame.
        cv::Point2f to_frame(float x, float y, cv::Size frame) const;
    };
    std::vector<cv::Mat> forward(const cv::Mat& bgr, Letterbox& box);
    // Finds the layout's outputs among outs (by shape); false when they are not all there.
    bool assign(const std::vector<cv::Mat>& outs, std::vector<Output>& ordered) const;
    void decode_scrfd(const std::vector<Output>& o, const Letterbox& lb, float threshold, cv::Size frame,
                      std::vector<FaceBox>& faces) const;
    void decode_blazeface(const std::vector<Output>& o, const Letterbox& lb, float threshold, cv::Size frame,
                          std::vector<FaceBox>& faces) const;

    std::string path_;
    cv::dnn::Net net_;
    std::vector<std::string> names_;
    Layout layout_ = Layout::Scrfd;
    bool channels_last_ = false;
    cv::Size input_{640, 640};
};

}  // namespace zelmor_image_processing
