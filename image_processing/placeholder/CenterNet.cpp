/*
 * Runs the ONNX network on one frame and turns its heatmaps and edge distances into boxes in frame
 * pixels. The constructor settles the square input size and loads the network, which detect then
 * reuses. detect stretches the frame to that size, finds the heatmap peaks, keeps the best 100,
 * builds a box around each and returns what suppress_per_class leaves. Failures leave as
 * std::runtime_error or as OpenCV's own exception.
 */
#include "CenterNet.h"

#include <algorithm>
#include <stdexcept>

#include "OnnxInputShape.h"
#include "Suppression.h"

CenterNetModel::CenterNetModel(const std::string& onnx_path) {
    const std::vector<int64_t> shape = zelmor_image_processing::onnx_input_shape(onnx_path);
    // A shape that is not four-dimensional, or has no positive height, leaves the header's default
    // of 320. The height serves for the width too.
    if (shape.size() == 4 && shape[2] > 0) size_ = static_cast<int>(shape[2]);
    try {
        net_ = cv::dnn::readNetFromONNX(onnx_path);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot load " + onnx_path + ": " + e.what());
    }
}

std::vector<CenterNetBox> CenterNetModel::detect(const cv::Mat& bgr, float score_threshold) {
    if (bgr.empty()) throw std::runtime_error("Image is empty");
    net_.setInput(cv::dnn::blobFromImage(bgr, 1.0, cv::Size(size_, size_), cv::Scalar(), true, false));
    std::vector<cv::Mat> outs;
    net_.forward(outs, net_.getUnconnectedOutLayersNames());
    const cv::Mat* heat = nullptr;
    const cv::Mat* wh = nullptr;
    // The outputs are told apart by channel count, not by name. The pointers refer into outs,
    // which must outlive them.
    for (const cv::Mat& o : outs) {
        if (o.dims == 4 && o.size[1] == 80) heat = &o;
        if (o.dims == 4 && o.size[1] == 4) wh = &o;
    }
    if (!heat || !wh) throw std::runtime_error("the CenterNet outputs are not keypoints and wh");
    const int gh = heat->size[2], gw = heat->size[3];
    struct Peak { float score; int c, y, x; };
    std::vector<Peak> peaks;
    for (int c = 0; c < 80; ++c) {
        const float* m = heat->ptr<float>(0, c);
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                const float s = m[y * gw + x];
                if (s < score_threshold) continue;
                bool top = true;
                for (int dy = -1; dy <= 1 && top; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // Only a strictly greater neighbour rules a cell out, so equal neighbours
                        // both stay peaks.
                        if (yy >= 0 && yy < gh && xx >= 0 && xx < gw && m[yy * gw + xx] > s) { top = false; break; }
                    }
                if (top) peaks.push_back({s, c, y, x});
            }
    }
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.score > b.score; });
    if (peaks.size() > 100) peaks.resize(100);
    const float sx = float(bgr.cols) / float(size_), sy = float(bgr.rows) / float(size_);
    std::vector<zelmor_image_processing::Candidate> found;
    for (const Peak& p : peaks) {
        const float* d = wh->ptr<float>(0);
        const std::size_t plane = std::size_t(gh) * gw, at = std::size_t(p.y) * gw + p.x;
        // One cell covers 4 input pixels. With a 1280 wide frame and input 320, sx is 4: a peak at
        // x 10 with left distance 8 gives x1 = (40 - 8) * 4 = 128.
        const float cx = 4.0f * p.x, cy = 4.0f * p.y;
        const float x1 = (cx - d[at]) * sx, y1 = (cy - d[plane + at]) * sy;
        const float x2 = (cx + d[2 * plane + at]) * sx, y2 = (cy + d[3 * plane + at]) * sy;
        found.push_back({cv::Rect2f(x1, y1, x2 - x1, y2 - y1), p.score, p.c});
    }
    std::vector<CenterNetBox> boxes;
    for (const auto& c : zelmor_image_processing::suppress_per_class(std::move(found), 0.45f))
        boxes.push_back({c.box, c.score, c.label});
    return boxes;
}
