#include "PlateDetector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "Suppression.h"
#include "TextDetector.h"

namespace advanced_detector {

OutputLayout LayoutOfShape(const std::vector<int64_t>& shape) {
    // A batch dimension left open is read as one picture.
    const bool single = !shape.empty() && (shape[0] == 1 || shape[0] == -1);
    if (shape.size() == 4 && single && shape[1] == 1) return OutputLayout::TextMap;
    if (shape.size() == 2 && shape[1] == 7) return OutputLayout::YoloNms;
    if (shape.size() == 3 && single && shape[2] >= 6) return OutputLayout::YoloRows;
    return OutputLayout::Unknown;
}

Letterbox Letterbox::Fit(cv::Size image, cv::Size input) {
    Letterbox lb;
    lb.input = input;
    if (image.width <= 0 || image.height <= 0) return lb;
    lb.scale = std::min(static_cast<float>(input.width) / image.width, static_cast<float>(input.height) / image.height);
    lb.padX = (input.width - image.width * lb.scale) / 2.f;
    lb.padY = (input.height - image.height * lb.scale) / 2.f;
    return lb;
}

cv::Rect Letterbox::to_image(float x1, float y1, float x2, float y2, cv::Size image) const {
    auto back = [&](float v, float pad, int limit) {
        return std::clamp((v - pad) / scale, 0.f, static_cast<float>(limit));
    };
    const float l = back(x1, padX, image.width), r = back(x2, padX, image.width);
    const float t = back(y1, padY, image.height), b = back(y2, padY, image.height);
    return cv::Rect(cv::Point(static_cast<int>(l), static_cast<int>(t)), cv::Point(static_cast<int>(r), static_cast<int>(b)));
}

namespace {

using zelmor_image_processing::Candidate;

std::vector<PlateBox> Finish(const std::vector<Candidate>& kept, const Letterbox& lb, cv::Size image) {
    std::vector<PlateBox> out;
    for (const Candidate& c : kept) {
        if (out.size() >= static_cast<size_t>(kMaxPlates)) break;
        const cv::Rect r = lb.to_image(c.box.x, c.box.y, c.box.x + c.box.width, c.box.y + c.box.height, image);
        if (r.width <= 0 || r.height <= 0) continue;
        out.push_back({r, c.score});
    }
    return out;
}

}  // namespace

std::vector<PlateBox> DecodeYoloRows(const float* data, int64_t rows, int64_t cols, const Letterbox& lb,
                                     cv::Size image) {
    std::vector<Candidate> cands;
    if (!data || cols < 6) return {};
    for (int64_t i = 0; i < rows; ++i) {
        const float* p = data + i * cols;
        const float* best = std::max_element(p + 5, p + cols);
        const float score = p[4] * *best;
        if (!(score >= kScoreThreshold) || !(p[2] > 0) || !(p[3] > 0)) continue;
        cands.push_back({cv::Rect2f(p[0] - p[2] / 2, p[1] - p[3] / 2, p[2], p[3]), score, 0});
    }
    // Plates of every class are one kind of object: suppressed across classes.
    return Finish(zelmor_image_processing::suppress_per_class(std::move(cands), kIouThreshold), lb, image);
}

std::vector<PlateBox> DecodeYoloNms(const float* data, int64_t rows, const Letterbox& lb, cv::Size image) {
    std::vector<Candidate> cands;
    if (!data) return {};
    for (int64_t i = 0; i < rows; ++i) {
        const float* p = data + i * 7;
        if (p[0] != 0.f || !(p[6] >= kScoreThreshold) || !(p[3] > p[1]) || !(p[4] > p[2])) continue;
        cands.push_back({cv::Rect2f(p[1], p[2], p[3] - p[1], p[4] - p[2]), p[6], 0});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    return Finish(cands, lb, image);
}

namespace {

// b lies just under a and the two look like the lines of one plate: the upper line is no taller
// than the lower one (with slack: the boxes of a small or blurred plate's lines come out of
// uneven heights), the gap between them is less than the lower line's height, and the narrower
// line's middle falls within the wider one.
bool TwoLinesOfOnePlate(const cv::Rect& upper, const cv::Rect& lower) {
    if (upper.y + upper.height / 2 >= lower.y) return false;
    if (upper.height > lower.height * 1.5 || upper.height * 4 < lower.height) return false;
    const int gap = lower.y - (upper.y + upper.height);
    if (gap > lower.height * 0.8) return false;
    const cv::Rect& narrow = upper.width < lower.width ? upper : lower;
    const cv::Rect& wide = upper.width < lower.width ? lower : upper;
    const int mid = narrow.x + narrow.width / 2;
    return mid >= wide.x && mid <= wide.x + wide.width && narrow.width * 4 >= wide.width;
}

bool PlateShaped(const cv::Rect& r, cv::Size image) {
    if (r.height < 8 || r.width < 20) return false;
    // From a tilted two-line plate, whose upright box is nearly square, to a long one-line plate.
    const double aspect = static_cast<double>(r.width) / r.height;
    if (aspect < 0.9 || aspect > 6.5) return false;
    return static_cast<double>(r.area()) < 0.25 * image.area();
}

// The lines found so far for one plate, and the height of its tallest line.
struct LineGroup {
    PlateBox plate;
    int lineHeight = 0;
    bool single = true;
};

void Absorb(LineGroup& into, const LineGroup& piece) {
    const float areaP = static_cast<float>(into.plate.box.area()), areaQ = static_cast<float>(piece.plate.box.area());
    into.plate.score = (into.plate.score * areaP + piece.plate.score * areaQ) / std::max(1.f, areaP + areaQ);
    into.plate.box |= piece.plate.box;
    into.lineHeight = std::max(into.lineHeight, piece.lineHeight);
}

// What the picture's edge left of one of a plate's lines (the tops of the large digits of a plate
// leaving the picture, say): a line that ends at the edge, just beyond the plate's other lines on
// that side and within their width, whatever its height. It is part of that plate, not a plate
// itself.
bool PieceOf(const LineGroup& piece, const LineGroup& plate, cv::Size image) {
    const cv::Rect& a = piece.plate.box;
    const cv::Rect& p = plate.plate.box;
    const int mid = a.x + a.width / 2;
    if (mid < p.x || mid > p.x + p.width) return false;
    const bool below = a.y >= p.y + p.height / 2;
    const int gap = below ? a.y - (p.y + p.height) : p.y - (a.y + a.height);
    if (gap >= plate.lineHeight) return false;
    // A text line's box stops a few pixels short of the edge that cuts it.
    const int margin = std::max(4, a.height / 3);
    return below ? a.y + a.height >= image.height - 1 - margin : a.y <= 1 + margin;
}

}  // namespace

std::vector<PlateBox> PlatesOfTextLines(std::vector<PlateBox> lines, cv::Size image) {
    std::sort(lines.begin(), lines.end(), [](const PlateBox& a, const PlateBox& b) { return a.box.y < b.box.y; });
    std::vector<bool> used(lines.size(), false);
    std::vector<LineGroup> groups;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (used[i]) continue;
        used[i] = true;
        LineGroup g{lines[i], lines[i].box.height, true};
        // The nearest line below that completes a plate.
        size_t partner = lines.size();
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (used[j] || !TwoLinesOfOnePlate(lines[i].box, lines[j].box)) continue;
            if (partner == lines.size() || lines[j].box.y < lines[partner].box.y) partner = j;
        }
        if (partner != lines.size()) {
            used[partner] = true;
            Absorb(g, LineGroup{lines[partner], lines[partner].box.height, true});
            g.single = false;
        }
        groups.push_back(g);
    }
    // Pieces of a cut line go into the plate they belong to, the one with the tallest lines first.
    std::vector<bool> absorbed(groups.size(), false);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!groups[i].single) continue;
        size_t owner = groups.size();
        for (size_t j = 0; j < groups.size(); ++j) {
            if (j == i || absorbed[j] || !PieceOf(groups[i], groups[j], image)) continue;
            if (owner == groups.size() || groups[j].lineHeight > groups[owner].lineHeight) owner = j;
        }
        if (owner == groups.size()) continue;
        Absorb(groups[owner], groups[i]);
        absorbed[i] = true;
    }
    std::vector<PlateBox> plates;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (absorbed[i]) continue;
        PlateBox p = groups[i].plate;
        // A plate cut by the picture's edge cannot be read whole: left for the frames that show it.
        if (p.box.x <= 1 || p.box.y <= 1 || p.box.x + p.box.width >= image.width - 1 ||
            p.box.y + p.box.height >= image.height - 1)
            continue;
        // The text sits inside the plate's border: the box grows to take that in.
        const int dx = p.box.width / 20, dy = p.box.height / 12;
        p.box = cv::Rect(p.box.x - dx, p.box.y - dy, p.box.width + 2 * dx, p.box.height + 2 * dy) &
                cv::Rect(0, 0, image.width, image.height);
        if (PlateShaped(p.box, image)) plates.push_back(p);
    }
    std::stable_sort(plates.begin(), plates.end(), [](const PlateBox& a, const PlateBox& b) { return a.score > b.score; });
    if (plates.size() > static_cast<size_t>(kMaxPlates)) plates.resize(kMaxPlates);
    return plates;
}

struct PlateDetector::Impl {
    std::unique_ptr<Ort::Session> session;
    std::string inName, outName;
    OutputLayout layout = OutputLayout::Unknown;
    cv::Size input{640, 640};  // fixed input of a YOLO net
    int textMapWidth = 640;
};

PlateDetector::PlateDetector() = default;
PlateDetector::~PlateDetector() = default;

OutputLayout PlateDetector::layout() const { return impl_ ? impl_->layout : OutputLayout::Unknown; }

void PlateDetector::set_text_map_width(int width) {
    if (impl_) impl_->textMapWidth = std::max(32, width / 32 * 32);
}

LoadResult PlateDetector::load(const std::string& path, std::string& error) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        error = "model file not found: " + path;
        return kNoFile;
    }
    auto impl = std::make_unique<Impl>();
    try {
        impl->session = std::make_unique<Ort::Session>(plate_engine::SharedOrtEnv(), path.c_str(),
                                                       plate_engine::SessionOptionsFor(1));
        Ort::AllocatorWithDefaultOptions alloc;
        if (impl->session->GetInputCount() < 1 || impl->session->GetOutputCount() < 1) {
            error = "the network has no input or no output: " + path;
            return kUnknownLayout;
        }
        impl->inName = impl->session->GetInputNameAllocated(0, alloc).get();
        impl->outName = impl->session->GetOutputNameAllocated(0, alloc).get();
        const auto in = impl->session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        const auto out = impl->session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        impl->layout = LayoutOfShape(out);
        if (in.size() != 4 || (in[1] != 3 && in[1] != -1)) impl->layout = OutputLayout::Unknown;
        if (impl->layout == OutputLayout::Unknown) {
            error = "the network's input or output is of no layout the detector reads: " + path;
            return kUnknownLayout;
        }
        if (in[2] > 0 && in[3] > 0) impl->input = cv::Size(static_cast<int>(in[3]), static_cast<int>(in[2]));
    } catch (const std::exception& e) {
        error = "cannot load the network " + path + ": " + e.what();
        return kNotLoadable;
    }
    impl_ = std::move(impl);
    return kReady;
}

std::vector<PlateBox> PlateDetector::detect(const cv::Mat& image) {
    if (!impl_ || image.empty() || image.depth() != CV_8U) return {};
    cv::Mat bgr = image;
    if (image.channels() == 1) cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4) cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    else if (image.channels() != 3) return {};

    const bool textMap = impl_->layout == OutputLayout::TextMap;
    cv::Size inSize = impl_->input;
    Letterbox lb;
    cv::Mat fitted;
    if (textMap) {
        // A text map is read at a fixed width, the height rounded to the net's step of 32.
        const int w = impl_->textMapWidth;
        const int h = std::max(32, static_cast<int>(std::lround(static_cast<double>(bgr.rows) * w / bgr.cols / 32.0)) * 32);
        inSize = cv::Size(w, h);
        cv::resize(bgr, fitted, inSize, 0, 0, w < bgr.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
    } else {
        lb = Letterbox::Fit(bgr.size(), inSize);
        const cv::Size scaled(std::max(1, static_cast<int>(std::lround(bgr.cols * lb.scale))),
                              std::max(1, static_cast<int>(std::lround(bgr.rows * lb.scale))));
        cv::Mat resized;
        cv::resize(bgr, resized, scaled, 0, 0, cv::INTER_LINEAR);
        fitted = cv::Mat(inSize, CV_8UC3, cv::Scalar(114, 114, 114));
        const int left = static_cast<int>(lb.padX), top = static_cast<int>(lb.padY);
        resized.copyTo(fitted(cv::Rect(left, top, std::min(scaled.width, inSize.width - left),
                                       std::min(scaled.height, inSize.height - top))));
    }

    // Planar input: YOLO nets take RGB in 0..1, the text detector BGR normalised per channel.
    static const float kMean[3] = {0.485f, 0.456f, 0.406f}, kStd[3] = {0.229f, 0.224f, 0.225f};
    const size_t plane = static_cast<size_t>(inSize.width) * inSize.height;
    std::vector<float> input(3 * plane);
    for (int y = 0; y < inSize.height; ++y) {
        const uint8_t* p = fitted.ptr<uint8_t>(y);
        for (int x = 0; x < inSize.width; ++x) {
            const size_t at = static_cast<size_t>(y) * inSize.width + x;
            for (int c = 0; c < 3; ++c) {
                const float v = p[3 * x + c] / 255.f;
                if (textMap) input[c * plane + at] = (v - kMean[c]) / kStd[c];
                else input[(2 - c) * plane + at] = v;
            }
        }
    }
    const int64_t shape[4] = {1, 3, inSize.height, inSize.width};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    const char* inNames[] = {impl_->inName.c_str()};
    const char* outNames[] = {impl_->outName.c_str()};
    auto result = impl_->session->Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
    const auto dims = result[0].GetTensorTypeAndShapeInfo().GetShape();
    const float* data = result[0].GetTensorData<float>();
    if (LayoutOfShape(dims) != impl_->layout) return {};
    switch (impl_->layout) {
    case OutputLayout::YoloRows: return DecodeYoloRows(data, dims[1], dims[2], lb, bgr.size());
    case OutputLayout::YoloNms: return DecodeYoloNms(data, dims[0], lb, bgr.size());
    case OutputLayout::TextMap: {
        const cv::Mat prob(static_cast<int>(dims[2]), static_cast<int>(dims[3]), CV_32FC1, const_cast<float*>(data));
        const float kx = static_cast<float>(bgr.cols) / prob.cols, ky = static_cast<float>(bgr.rows) / prob.rows;
        std::vector<PlateBox> lines;
        for (const auto& t : plate_engine::BoxesOfProbabilityMap(prob, 0.3f, 0.5f, 4.f)) {
            const cv::Rect2f r = t.rect.boundingRect2f();
            lines.push_back({cv::Rect(cv::Point(static_cast<int>(r.x * kx), static_cast<int>(r.y * ky)),
                                      cv::Point(static_cast<int>((r.x + r.width) * kx),
                                                static_cast<int>((r.y + r.height) * ky))) &
                                 cv::Rect(0, 0, bgr.cols, bgr.rows),
                             t.score});
        }
        return PlatesOfTextLines(std::move(lines), bgr.size());
    }
    default: return {};
    }
}

}  // namespace advanced_detector
