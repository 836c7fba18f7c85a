/*
 * Finds objects in an image with a CenterNet ONNX model, from loading the file to boxes clipped to
 * the frame. The constructor accepts only a model with the expected input and outputs and proves
 * it with a trial pass. After that, detect sends the image through run, which prepares it and does
 * the network pass under a lock, and gives the two output maps to decode_centernet. Decoding uses
 * no model state, so it can be called on maps from elsewhere.
 */
#include "CenterNet.h"

#include "OnnxInputShape.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace {

constexpr int kCocoClasses = 80;
constexpr int kDistances = 4;   // left, top, right, bottom
const char* const kInputName = "images";
const char* const kHeatmapName = "keypoints";
const char* const kDistanceName = "wh";

// The type test also demands a single channel, as CV_32F stands for one float per element.
bool has_shape(const cv::Mat& m, std::initializer_list<int> shape) {
    if (m.type() != CV_32F || m.dims != static_cast<int>(shape.size()))
        return false;
    int i = 0;
    for (int d : shape)
        if (m.size[i++] != d)
            return false;
    return true;
}

// Intersection over union, 0 for disjoint boxes; the test on the union avoids dividing by zero for
// two empty boxes.
float overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.f;
}

struct Peak {
    float score;
    int order;   // position in the class-last flattening, which breaks ties as the graph's top-k did
    int cls, y, x;
};

}  // namespace

// Peaks are collected per class, cut to the best top_k, turned into boxes, suppressed within their
// class and clipped last. The result is ordered best first. Maps of the wrong layout raise
// std::invalid_argument.
std::vector<CenterNetBox> decode_centernet(const cv::Mat& keypoints, const cv::Mat& wh, int input_size,
                                           cv::Size frame, const CenterNetDecodeSettings& settings) {
    // The maps are read through plain pointers with computed offsets, so they must lie in memory
    // without gaps.
    if (keypoints.dims != 4 || keypoints.type() != CV_32F || keypoints.size[0] != 1 || !keypoints.isContinuous())
        throw std::invalid_argument("heatmaps are not a float [1, C, H, W] tensor");
    const int classes = keypoints.size[1], rows = keypoints.size[2], cols = keypoints.size[3];
    if (!has_shape(wh, {1, kDistances, rows, cols}) || !wh.isContinuous())
        throw std::invalid_argument("distances are not a float [1, 4, H, W] tensor beside the heatmaps");
    if (input_size <= 0 || rows <= 0 || cols <= 0)
        throw std::invalid_argument("no input size or empty maps");

    const auto* heat = keypoints.ptr<float>();
    const size_t plane = static_cast<size_t>(rows) * cols;
    std::vector<Peak> peaks;
    for (int c = 0; c < classes; ++c) {
        const float* map = heat + c * plane;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                // The negated comparison also drops NaN, which would otherwise break the ordering
                // of the sort.
                const float v = map[y * cols + x];
                // Below the threshold a peak could only be cut later; skipping it early keeps the
                // same result (the top-k of the peaks at or above the threshold).
                if (!(v >= settings.score_threshold))
                    continue;
                bool maximum = true;
                for (int dy = -1; dy <= 1 && maximum; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // Neighbours beyond the edge are skipped, so border cells can be peaks. Of
                        // two equal neighbours both stay, and suppression may later remove one.
                        if (yy >= 0 && yy < rows && xx >= 0 && xx < cols && map[yy * cols + xx] > v) {
                            maximum = false;
                            break;
                        }
                    }
                // The order number counts classes fastest, then columns, then rows. With 80
                // columns and 80 classes, row 1, column 2, class 3 gives (80 + 2) * 80 + 3 = 6563.
                if (maximum)
                    peaks.push_back({v, (y * cols + x) * classes + c, c, y, x});
            }
        }
    }
    // No two peaks share an order number, so the result is fully determined although partial_sort
    // is not stable.
    const auto better = [](const Peak& a, const Peak& b) {
        return a.score != b.score ? a.score > b.score : a.order < b.order;
    };
    // A negative top_k counts as 0 and gives no boxes.
    const size_t keep = std::min(peaks.size(), static_cast<size_t>(std::max(settings.top_k, 0)));
    std::partial_sort(peaks.begin(), peaks.begin() + keep, peaks.end(), better);
    peaks.resize(keep);

    // Cells become input pixels by step, then frame pixels by scale. For input 320, 80 columns and
    // a frame 1280 wide, step_x is 4 and scale_x is 4: a peak in column 10 with left 8 and right
    // 12 spans (40 - 8) * 4 = 128 to (40 + 12) * 4 = 208.
    const float step_x = static_cast<float>(input_size) / cols, step_y = static_cast<float>(input_size) / rows;
    const float scale_x = static_cast<float>(frame.width) / input_size;
    const float scale_y = static_cast<float>(frame.height) / input_size;
    const auto* dist = wh.ptr<float>();
    std::vector<CenterNetBox> candidates;
    candidates.reserve(peaks.size());
    for (const Peak& p : peaks) {
        const size_t at = static_cast<size_t>(p.y) * cols + p.x;
        const float l = dist[at], t = dist[plane + at], r = dist[2 * plane + at], b = dist[3 * plane + at];
        if (!(l + r > 0) || !(t + b > 0))
            continue;   // no box: it can neither be kept nor suppress another
        const float cx = step_x * p.x, cy = step_y * p.y;
        const float x1 = (cx - l) * scale_x, y1 = (cy - t) * scale_y;
        const float x2 = (cx + r) * scale_x, y2 = (cy + b) * scale_y;
        candidates.push_back({cv::Rect2f(x1, y1, x2 - x1, y2 - y1), p.score, p.cls});
    }

    // Candidates are still in best-first order, so a box reached undropped is final and can only
    // remove weaker ones of its class. This relies on the sort above.
    std::vector<CenterNetBox> out;
    std::vector<bool> dropped(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (dropped[i])
            continue;
        for (size_t j = i + 1; j < candidates.size(); ++j)
            if (!dropped[j] && candidates[j].coco_class == candidates[i].coco_class &&
                overlap(candidates[i].box, candidates[j].box) > settings.nms_threshold)
                dropped[j] = true;
        // Clipping waits until after the overlap test, which therefore compares whole boxes. A box
        // wholly outside the frame is left out here but has already suppressed others.
        const cv::Rect2f& b = candidates[i].box;
        const float x1 = std::max(b.x, 0.f), y1 = std::max(b.y, 0.f);
        const float x2 = std::min(b.x + b.width, static_cast<float>(frame.width));
        const float y2 = std::min(b.y + b.height, static_cast<float>(frame.height));
        if (x2 > x1 && y2 > y1)
            out.push_back({cv::Rect2f(x1, y1, x2 - x1, y2 - y1), candidates[i].score, candidates[i].coco_class});
    }
    return out;
}

// Stretches the image to size x size without keeping its proportions and returns 8-bit RGB.
cv::Mat centernet_input(const cv::Mat& bgr, int size) {
    if (bgr.empty())
        throw std::runtime_error("Image is empty");
    if (bgr.depth() != CV_8U || (bgr.channels() != 1 && bgr.channels() != 3 && bgr.channels() != 4))
        throw std::runtime_error("the image is not 8-bit grey, BGR or BGRA");
    cv::Mat scaled, rgb;
    cv::resize(bgr, scaled, cv::Size(size, size), 0, 0, cv::INTER_LINEAR);
    // Indexed by channel count minus one. The 0 holds the place of two channels, which the check
    // above refuses.
    static const int codes[] = {cv::COLOR_GRAY2RGB, 0, cv::COLOR_BGR2RGB, cv::COLOR_BGRA2RGB};
    cv::cvtColor(scaled, rgb, codes[bgr.channels() - 1]);
    return rgb;
}

CenterNetModel::CenterNetModel(const std::string& onnx_path) {
    std::ifstream in(onnx_path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the detector model " + onnx_path);
    // The file is read once, so the shape check and the network see the same bytes.
    const std::vector<uchar> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<int64_t> shape;
    try {
        shape = zelmor_image_processing::onnx_model_input_shape(view, kInputName);
    } catch (const std::runtime_error&) {
        // not a model, or no such input: refused below as a model of another layout
    }
    // The side must divide by 4 because the output maps have S/4 cells: 320 gives 80.
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 3 || shape[2] != shape[3] || shape[2] < 4 ||
        shape[2] % 4 || shape[2] > 4096)
        throw std::runtime_error("the detector model " + onnx_path + " has no input \"images\" [1, 3, S, S]");
    size_ = static_cast<int>(shape[2]);
    try {
        net_ = cv::dnn::readNetFromONNX(bytes);
        const auto names = net_.getUnconnectedOutLayersNames();
        for (const char* want : {kHeatmapName, kDistanceName})
            if (std::find(names.begin(), names.end(), want) == names.end())
                throw std::runtime_error(std::string("no output \"") + want + "\"");
        // One pass over a blank frame checks the output shapes (and warms the network up).
        cv::Mat keypoints, wh;
        run(cv::Mat(size_, size_, CV_8UC3, cv::Scalar::all(0)), keypoints, wh);
        const int cells = size_ / 4;
        if (!has_shape(keypoints, {1, kCocoClasses, cells, cells}) || !has_shape(wh, {1, kDistances, cells, cells}))
            throw std::runtime_error("outputs are not [1, 80, S/4, S/4] and [1, 4, S/4, S/4]");
    } catch (const std::exception& e) {
        // OpenCV's errors and the ones thrown above both end here, so the caller gets one
        // exception type that names the file.
        throw std::runtime_error("the detector model " + onnx_path + " cannot be used: " + e.what());
    }
}

// The image is prepared before the lock is taken, so threads sharing the model wait for each other
// only during the network pass.
void CenterNetModel::run(const cv::Mat& bgr, cv::Mat& keypoints, cv::Mat& wh) {
    // The image already has the right size and channel order, so the blob only changes the layout
    // to planes of floats, with values still 0 to 255.
    const cv::Mat blob = cv::dnn::blobFromImage(centernet_input(bgr, size_), 1.0, cv::Size(), cv::Scalar(),
                                                false, false, CV_32F);
    std::vector<cv::Mat> outs;
    {
        std::lock_guard<std::mutex> hold(lock_);
        net_.setInput(blob, kInputName);
        // The order of the names fixes the order of outs: heatmaps first, distances second.
        net_.forward(outs, std::vector<std::string>{kHeatmapName, kDistanceName});
        // The network reuses its output buffers on the next pass.
        keypoints = outs.at(0).clone();
        wh = outs.at(1).clone();
    }
}

void CenterNetModel::forward(const cv::Mat& bgr, cv::Mat& keypoints, cv::Mat& wh) {
    if (bgr.empty())
        throw std::runtime_error("Image is empty");
    run(bgr, keypoints, wh);
}

std::vector<CenterNetBox> CenterNetModel::detect(const cv::Mat& bgr, float score_threshold) {
    if (bgr.empty())
        throw std::runtime_error("Image is empty");
    cv::Mat keypoints, wh;
    run(bgr, keypoints, wh);
    // Only the score threshold comes from the caller; top_k and the overlap limit keep the
    // defaults of the settings. Passing the size of the original image brings the boxes back to
    // its pixels.
    CenterNetDecodeSettings settings;
    settings.score_threshold = score_threshold;
    return decode_centernet(keypoints, wh, size_, bgr.size(), settings);
}
