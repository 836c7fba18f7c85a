/*
 * Fits a frame into the network's fixed input size, runs the network and turns its output rows
 * into vehicle boxes in frame pixels. The constructor settles the input size before its trial run,
 * because forward scales and pads to that size. Each detect call gets back the scale and padding
 * forward used, undoes them on the boxes, and passes the candidates through per-class suppression.
 */
#include "YoloV6Detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "OnnxInputShape.h"
#include "Suppression.h"

namespace zelmor_image_processing {

namespace {

// Six columns are four box values, objectness and at least one class score, so the search for the
// best class has something to look at.
bool is_layout(const cv::Mat& out) { return out.dims == 3 && out.size[0] == 1 && out.size[1] >= 1 && out.size[2] >= 6; }

}  // namespace

YoloV6Detector::YoloV6Detector(const std::string& onnx_path) : path_(onnx_path) {
    const std::vector<int64_t> shape = onnx_input_shape(onnx_path);  // also: the file is readable
    if (shape.size() != 4 || (shape[1] != 3 && shape[1] != -1))
        throw std::runtime_error(onnx_path + ": the input is not [1, 3, height, width]");
    // The model gives height before width, while cv::Size takes width first. If either is not
    // fixed, the 640x640 default stays.
    if (shape[2] > 0 && shape[3] > 0) input_ = cv::Size(static_cast<int>(shape[3]), static_cast<int>(shape[2]));
    net_ = cv::dnn::readNetFromONNX(onnx_path);
    if (net_.empty()) throw std::runtime_error("no network in " + onnx_path);
    // One run on a grey picture tells whether the output has the layout this detector reads.
    float s, px, py;
    const cv::Mat out = forward(cv::Mat(input_, CV_8UC3, cv::Scalar::all(114)), s, px, py);
    if (!is_layout(out)) throw std::runtime_error(onnx_path + ": the output is not [1, n, 5 + classes]");
}

cv::Mat YoloV6Detector::forward(const cv::Mat& frame, float& scale, float& pad_x, float& pad_y) {
    // The smaller ratio makes the whole frame fit: 1280x720 into 640x640 gives scale 0.5, a
    // 640x360 picture, left 0 and top 140.
    scale = std::min(float(input_.width) / float(frame.cols), float(input_.height) / float(frame.rows));
    // At least one pixel, since a very long, thin frame could otherwise round to zero and make the
    // resize fail.
    const int w = std::max(1, static_cast<int>(float(frame.cols) * scale));
    const int h = std::max(1, static_cast<int>(float(frame.rows) * scale));
    const int left = (input_.width - w) / 2, top = (input_.height - h) / 2;
    pad_x = float(left);
    pad_y = float(top);
    cv::Mat canvas(input_, CV_8UC3, cv::Scalar::all(114));
    // The region shares the canvas's pixels and already has the target size and type, so resize
    // writes straight into the canvas.
    cv::resize(frame, canvas(cv::Rect(left, top, w, h)), cv::Size(w, h));
    // The true flag swaps BGR to RGB; the false one turns cropping off.
    net_.setInput(cv::dnn::blobFromImage(canvas, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false));
    return net_.forward();
}

std::vector<VehicleBox> YoloV6Detector::detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                               unsigned top_k) {
    require_pixels(frame);
    if (frame.type() != CV_8UC3) throw std::runtime_error("the frame is not 8-bit BGR");
    float scale, pad_x, pad_y;
    const cv::Mat out = forward(frame, scale, pad_x, pad_y);
    if (!is_layout(out)) throw std::runtime_error(path_ + ": the output is not [1, n, 5 + classes]");
    const int rows = out.size[1], cols = out.size[2];
    const float max_x = float(frame.cols - 1), max_y = float(frame.rows - 1);
    std::vector<Candidate> found;
    for (int r = 0; r < rows; ++r) {
        const float* row = out.ptr<float>(0) + std::size_t(r) * cols;
        const float objectness = row[4];
        // Written as a negated test so that a NaN is dropped too.
        if (!(objectness >= score_threshold)) continue;
        const float* best = std::max_element(row + 5, row + cols);
        const float score = objectness * *best;
        if (!(score >= score_threshold)) continue;
        // Centre and size become corners, then padding and scale are undone. With top 140 and
        // scale 0.5, centre y 320 and height 100 give y1 = (320 - 50 - 140) / 0.5 = 260 and y2 =
        // 460.
        const float x1 = std::clamp((row[0] - row[2] / 2 - pad_x) / scale, 0.0f, max_x);
        const float y1 = std::clamp((row[1] - row[3] / 2 - pad_y) / scale, 0.0f, max_y);
        const float x2 = std::clamp((row[0] + row[2] / 2 - pad_x) / scale, 0.0f, max_x);
        const float y2 = std::clamp((row[1] + row[3] / 2 - pad_y) / scale, 0.0f, max_y);
        found.push_back({cv::Rect2f(x1, y1, x2 - x1, y2 - y1), score, static_cast<int>(best - (row + 5))});
    }
    std::vector<VehicleBox> objects;
    for (const Candidate& c : suppress_per_class(std::move(found), iou_threshold, top_k))
        objects.push_back(vehicle_box(c.box, c.score, c.label, frame.size()));
    return objects;
}

}  // namespace zelmor_image_processing
