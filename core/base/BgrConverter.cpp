// Floor 2, base/ (includes platform).
#include "base/BgrConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Converts frames to packed BGR images and back through swscale, keeping one cached scaler per
// direction. to_bgr and from_bgr check their input, ask ScalerFor for a context that fits the
// frame's shape, and let sws_scale fill a newly allocated result. The pointer ScalerFor returns is
// borrowed from the cache: a later call for the same direction with another shape, or reset, frees
// it.
void Free(BgrConverter::Scaler& s) {
    if (s.context) sws_freeContext(s.context);
    s = BgrConverter::Scaler{};
}

// The scaler for a width x height frame of the given pixel format, made again when the cached one
// was made for another size or format; nullptr when swscale cannot convert that format.
SwsContext* ScalerFor(BgrConverter::Scaler& s, int width, int height, int format, bool toBgr) {
    // Free also clears the stored shape, so if sws_getContext fails below, the cache stays empty
    // and the next frame tries again.
    if (s.context && (s.width != width || s.height != height || s.format != format)) Free(s);
    if (!s.context) {
        const auto frameFormat = static_cast<AVPixelFormat>(format);
        const AVPixelFormat src = toBgr ? frameFormat : AV_PIX_FMT_BGR24;
        const AVPixelFormat dst = toBgr ? AV_PIX_FMT_BGR24 : frameFormat;
        s.context = sws_getContext(width, height, src, width, height, dst, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!s.context) return nullptr;
        s.width = width;
        s.height = height;
        s.format = format;
    }
    return s.context;
}

}  // namespace

BgrConverter::~BgrConverter() { reset(); }

void BgrConverter::reset() {
    Free(toBgr);
    Free(fromBgr);
}

cv::Mat BgrConverter::to_bgr(const AVFrame* frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return {};
    SwsContext* sws = ScalerFor(toBgr, frame->width, frame->height, frame->format, true);
    if (!sws) return {};
    cv::Mat image(frame->height, frame->width, CV_8UC3);
    uint8_t* dst[4] = {image.data, nullptr, nullptr, nullptr};
    // BGR24 is packed, so only plane 0 is used; a row 640 pixels wide takes 1920 bytes.
    int dstStride[4] = {static_cast<int>(image.step), 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    return image;
}

AVFrame* BgrConverter::from_bgr(const cv::Mat& image, const AVFrame* frame) {
    if (!frame || image.empty() || image.type() != CV_8UC3 || image.cols != frame->width || image.rows != frame->height)
        return nullptr;
    SwsContext* sws = ScalerFor(fromBgr, frame->width, frame->height, frame->format, false);
    if (!sws) return nullptr;
    AVFrame* out = av_frame_alloc();
    if (!out) return nullptr;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // The pixels belong to data[0] alone and not to a reference-counted buffer, so av_frame_free
    // on its own would leak them.
    if (av_image_alloc(out->data, out->linesize, frame->width, frame->height, format, 1) < 0) {
        av_frame_free(&out);
        return nullptr;
    }
    out->width = frame->width;
    out->height = frame->height;
    out->format = frame->format;
    const uint8_t* src[4] = {image.data, nullptr, nullptr, nullptr};
    // step can exceed three bytes per pixel when the image is a region of a larger one.
    int srcStride[4] = {static_cast<int>(image.step), 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, frame->height, out->data, out->linesize);
    return out;
}
