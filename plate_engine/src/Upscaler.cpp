/*
 * Enlarges grey pictures with a net whose factor is measured, not configured: load runs a small
 * probe and derives the scale from the output's size. enlarge passes a whole picture through Run
 * and turns the floats back into 8-bit pixels. enlargeUnder cuts out just the area a crop needs,
 * enlarges that and adapts the crop's map to the result. Both return an empty picture until load
 * has succeeded, and load must not overlap with them because it replaces impl_ without a lock.
 */
#include "Upscaler.h"

#include <algorithm>
#include <cmath>

#include <onnxruntime_cxx_api.h>

#include "TextDetector.h"

namespace plate_engine {

struct Upscaler::Impl {
    std::unique_ptr<Ort::Session> session;
    std::string inName, outName;
    int scale = 0;
};

Upscaler::Upscaler() = default;
Upscaler::~Upscaler() = default;

int Upscaler::scale() const { return impl_ ? impl_->scale : 0; }

namespace {

// The net's output for a grey picture, as float values (not clipped); empty on a shape mismatch.
cv::Mat Run(Ort::Session& session, const std::string& inName, const std::string& outName, const cv::Mat& grey) {
    cv::Mat in;
    // The conversion also packs the pixels into one continuous block, which the tensor needs:
    // enlargeUnder passes a window of a larger picture, whose rows do not adjoin in memory.
    grey.convertTo(in, CV_32F);
    const int64_t shape[4] = {1, 1, in.rows, in.cols};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, in.ptr<float>(), in.total(), shape, 4);
    const char* inNames[] = {inName.c_str()};
    const char* outNames[] = {outName.c_str()};
    auto result = session.Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
    auto dims = result[0].GetTensorTypeAndShapeInfo().GetShape();
    // Both sides must grow by the same whole factor: 8 x 10 may become 32 x 40 but not 32 x 50.
    // The divisions need a picture that is not empty, which the callers ensure.
    if (dims.size() != 4 || dims[0] != 1 || dims[1] != 1 || dims[2] % in.rows || dims[3] % in.cols ||
        dims[2] / in.rows != dims[3] / in.cols)
        return {};
    // The output buffer belongs to result and is released on return, so the pixels are cloned.
    return cv::Mat(static_cast<int>(dims[2]), static_cast<int>(dims[3]), CV_32FC1,
                   const_cast<float*>(result[0].GetTensorData<float>()))
        .clone();
}

}  // namespace

bool Upscaler::load(const std::string& folder, int threads, std::string& error) {
    std::string file;
    if (!ModelFileIn(folder, kUpscalerFile, file, error)) return false;
    auto impl = std::make_unique<Impl>();
    try {
        impl->session = std::make_unique<Ort::Session>(SharedOrtEnv(), file.c_str(), SessionOptionsFor(threads));
        Ort::AllocatorWithDefaultOptions alloc;
        if (impl->session->GetInputCount() != 1 || impl->session->GetOutputCount() != 1) {
            error = "model " + file + ": expected one input and one output";
            return false;
        }
        const auto inShape = impl->session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // The height and width are left unchecked here; the probe below tests how the net treats
        // them.
        if (inShape.size() != 4 || inShape[1] != 1) {
            error = "model " + file + ": not a grey enlarger (1 x 1 x H x W in, 1 x 1 x kH x kW out)";
            return false;
        }
        impl->inName = impl->session->GetInputNameAllocated(0, alloc).get();
        impl->outName = impl->session->GetOutputNameAllocated(0, alloc).get();
        // The first run, which takes longer than the later ones, also gives the net's scale.
        const cv::Mat probe(8, 8, CV_8UC1, cv::Scalar(128));
        const cv::Mat out = Run(*impl->session, impl->inName, impl->outName, probe);
        // With 8 probe rows, 16 to 64 output rows are accepted, a factor of 2 to 8. Run has
        // already ensured that the division below leaves no remainder.
        if (out.empty() || out.rows < 2 * probe.rows || out.rows > 8 * probe.rows) {
            error = "model " + file + ": not a grey enlarger (1 x 1 x H x W in, 1 x 1 x kH x kW out)";
            return false;
        }
        impl->scale = out.rows / probe.rows;
    } catch (const std::exception& e) {
        error = std::string("cannot load model ") + file + ": " + e.what();
        return false;
    }
    // impl_ changes only after every check has passed, so a failed load keeps a net loaded
    // earlier.
    impl_ = std::move(impl);
    return true;
}

cv::Mat Upscaler::enlarge(const cv::Mat& grey) const {
    if (!impl_ || grey.empty() || grey.type() != CV_8UC1) return {};
    try {
        cv::Mat out = Run(*impl_->session, impl_->inName, impl_->outName, grey), u8;
        // This also catches the empty result of Run, whose 0 rows cannot equal a positive product.
        if (out.rows != grey.rows * impl_->scale) return {};
        out.convertTo(u8, CV_8U);  // rounds and clips to 0..255
        return u8;
    } catch (const std::exception&) {
        return {};
    }
}

cv::Mat Upscaler::enlargeUnder(const cv::Mat& grey, cv::Matx23f& toImage, cv::Size size) const {
    if (!impl_ || grey.empty()) return {};
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    // The map is affine, so the crop's extremes in the image lie at its four corners, even when it
    // is turned or slanted.
    for (const cv::Point2f c : {cv::Point2f(0, 0), cv::Point2f(static_cast<float>(size.width), 0),
                                cv::Point2f(0, static_cast<float>(size.height)),
                                cv::Point2f(static_cast<float>(size.width), static_cast<float>(size.height))}) {
        const float x = toImage(0, 0) * c.x + toImage(0, 1) * c.y + toImage(0, 2);
        const float y = toImage(1, 0) * c.x + toImage(1, 1) * c.y + toImage(1, 2);
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    // A few pixels more on each side: the net's view reaches that far.
    const cv::Rect area = cv::Rect(cv::Point(cvFloor(x0) - 3, cvFloor(y0) - 3), cv::Point(cvCeil(x1) + 4, cvCeil(y1) + 4)) &
                          cv::Rect(0, 0, grey.cols, grey.rows);
    if (area.width < 2 || area.height < 2) return {};
    cv::Mat e = enlarge(grey(area));
    if (e.empty()) return e;
    // Image point p lies at s * (p - origin) + (s - 1) / 2 of the enlargement (pixel centres kept).
    const float s = static_cast<float>(impl_->scale), d = (s - 1.f) / 2.f;
    cv::Matx23f m = toImage;
    for (int j = 0; j < 3; ++j) m(0, j) *= s, m(1, j) *= s;
    // The loop has already multiplied the offset by s. An offset of 10 with area.x = 7 and s = 4
    // gives 40 + 1.5 - 28 = 13.5, which is 3 image pixels times 4 plus 1.5.
    m(0, 2) += d - s * area.x;
    m(1, 2) += d - s * area.y;
    toImage = m;
    return e;
}

}  // namespace plate_engine
