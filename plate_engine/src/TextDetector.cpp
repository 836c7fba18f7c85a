/*
 * Finds regions of text in a grey image: detect resizes and normalises the picture, runs the net,
 * passes its output map to BoxesOfProbabilityMap and scales the boxes back to image pixels. Until
 * load has put a session into impl_, detect returns no boxes. load replaces impl_ without a lock
 * while detect reads it, so loading must be over before other threads detect. ModelFileIn also
 * serves the load methods of Upscaler and VehicleFinder.
 */
#include "TextDetector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

namespace plate_engine {

// A quarter turn with the sides swapped describes the same rectangle: 20 x 100 at 80 degrees
// becomes 100 x 20 at -10. The result lies above -45 and at most at 45, so exactly -45 turns into
// 45.
cv::RotatedRect Level(cv::RotatedRect r) {
    while (r.angle > 45.f) {
        r.angle -= 90.f;
        std::swap(r.size.width, r.size.height);
    }
    while (r.angle <= -45.f) {
        r.angle += 90.f;
        std::swap(r.size.width, r.size.height);
    }
    return r;
}

std::vector<TextBox> BoxesOfProbabilityMap(const cv::Mat& prob, float threshold, float minScore, float minSide) {
    std::vector<TextBox> out;
    if (prob.empty() || prob.type() != CV_32FC1) return out;
    cv::Mat bin = prob > threshold;
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns the outlines of holes as well as outer ones, without nesting, so each is
    // judged as a region of its own.
    cv::findContours(bin, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) {
        if (c.size() < 3) continue;
        const cv::Rect br = cv::boundingRect(c) & cv::Rect(0, 0, prob.cols, prob.rows);
        if (br.width < 2 || br.height < 2) continue;
        // The mean probability over the region itself.
        cv::Mat mask = cv::Mat::zeros(br.size(), CV_8UC1);
        std::vector<std::vector<cv::Point>> local{c};
        // The mask covers the bounding rectangle only, so the outline moves to that rectangle's
        // origin before it is filled.
        for (auto& p : local[0]) p -= br.tl();
        cv::fillPoly(mask, local, cv::Scalar(255));
        const float score = static_cast<float>(cv::mean(prob(br), mask)[0]);
        if (score < minScore) continue;
        const cv::RotatedRect level = Level(cv::minAreaRect(c));
        // The net marks a text shrunk by a margin: grow it back by area * 1.5 / perimeter.
        cv::RotatedRect r = level;
        const float w = r.size.width, h = r.size.height;
        // For 100 x 20, d = 1.5 * 2000 / 240 = 12.5, which gives 125 x 45. The lower bound of 1
        // prevents a division by zero for a rectangle without extent.
        const float d = 1.5f * w * h / std::max(1.f, 2.f * (w + h));
        r.size.width = w + 2 * d;
        r.size.height = h + 2 * d;
        // Only the height is tested, and after the growth, so a thin region can still pass.
        if (r.size.height < minSide) continue;
        out.push_back({r, score});
    }
    return out;
}

struct TextDetector::Impl {
    std::unique_ptr<Ort::Session> session;
    std::string inName, outName;
};

TextDetector::TextDetector() = default;
TextDetector::~TextDetector() = default;

bool ModelFileIn(const std::string& folder, const std::string& name, std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    path = (fs::path(folder) / name).string();
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined is reported as not found
    // too.
    if (fs::is_regular_file(path, ec)) return true;
    error = "model file not found: " + path;
    return false;
}

bool TextDetector::load(const std::string& folder, int threads, std::string& error) {
    std::string model;
    if (!ModelFileIn(folder, "ch_PP-OCRv4_det_infer.onnx", model, error)) return false;
    auto impl = std::make_unique<Impl>();
    try {
        impl->session = std::make_unique<Ort::Session>(SharedOrtEnv(), model.c_str(), SessionOptionsFor(threads));
        Ort::AllocatorWithDefaultOptions alloc;
        impl->inName = impl->session->GetInputNameAllocated(0, alloc).get();
        impl->outName = impl->session->GetOutputNameAllocated(0, alloc).get();
    } catch (const std::exception& e) {
        error = std::string("cannot load model ") + model + ": " + e.what();
        return false;
    }
    // detect works through impl_, so the new session has to be in place before the trial run. If
    // that run throws, impl_ is emptied, and a net loaded earlier is gone as well.
    impl_ = std::move(impl);
    // A first run takes much longer than the later ones: make it now.
    try {
        detect(cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)), 1.0);
    } catch (const std::exception& e) {
        impl_.reset();
        error = std::string("cannot run model ") + model + ": " + e.what();
        return false;
    }
    return true;
}

std::vector<TextBox> TextDetector::detect(const cv::Mat& grey, double scale) const {
    std::vector<TextBox> out;
    // Written as a negation so that a NaN scale is refused too.
    if (!impl_ || grey.empty() || grey.type() != CV_8UC1 || !(scale > 0)) return out;
    // 1000 columns at scale 0.5 give 15.6 steps of 32, rounded to 16, so w = 512. A very small
    // image would round to 0 and gets 32 instead.
    const int w = std::max(32, static_cast<int>(std::lround(grey.cols * scale / 32.0)) * 32);
    const int h = std::max(32, static_cast<int>(std::lround(grey.rows * scale / 32.0)) * 32);
    cv::Mat in;
    cv::resize(grey, in, cv::Size(w, h), 0, 0, w < grey.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
    // The net's normalisation, per channel; the grey value stands in all three.
    static const float kMean[3] = {0.485f, 0.456f, 0.406f}, kStd[3] = {0.229f, 0.224f, 0.225f};
    std::vector<float> input(3 * static_cast<size_t>(w) * h);
    const size_t plane = static_cast<size_t>(w) * h;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = in.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const float v = p[x] / 255.f;
            // The tensor is planar: all of channel 0 row by row, then channel 1, then channel 2.
            for (int c = 0; c < 3; ++c) input[c * plane + static_cast<size_t>(y) * w + x] = (v - kMean[c]) / kStd[c];
        }
    }
    const int64_t shape[4] = {1, 3, h, w};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor refers to the memory of input without copying it, so input must stay alive and
    // unresized until Run returns.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    const char* inNames[] = {impl_->inName.c_str()};
    const char* outNames[] = {impl_->outName.c_str()};
    auto result = impl_->session->Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
    auto dims = result[0].GetTensorTypeAndShapeInfo().GetShape();
    if (dims.size() != 4 || dims[2] != h || dims[3] != w) return out;
    const cv::Mat prob(h, w, CV_32FC1, const_cast<float*>(result[0].GetTensorData<float>()));
    // The smallest side of 4 is in map pixels, since the boxes are scaled to the image only
    // afterwards.
    out = BoxesOfProbabilityMap(prob, 0.3f, 0.5f, 4.f);
    const float kx = static_cast<float>(grey.cols) / w, ky = static_cast<float>(grey.rows) / h;
    for (auto& b : out) {
        // Back to image pixels (the two scales differ only by the rounding to 32).
        b.rect.center.x *= kx;
        b.rect.center.y *= ky;
        // A turned box's sides follow neither axis, so both take the mean of the two scales and
        // the angle stays as it is.
        const float k = 0.5f * (kx + ky);
        b.rect.size.width *= k;
        b.rect.size.height *= k;
    }
    return out;
}

}  // namespace plate_engine
