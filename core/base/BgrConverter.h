// Floor 2, base/ (includes platform).
// Decoded frames to 8-bit BGR images and back, for the analytics and plate reading. Each
// direction keeps one swscale context between frames and makes it again whenever the frame's
// width, height or pixel format changes, so a stream that changes its pixel format at the same
// size (a decoder rebuilt for another window, a hardware frame copied back) converts right.
// One converter serves one thread at a time.
#pragma once

#include <opencv2/core.hpp>

struct AVFrame;
struct SwsContext;

class BgrConverter {
public:
    // The scaler of one direction and the frame shape it was made for.
    struct Scaler {
        SwsContext* context = nullptr;
        int width = 0;
        int height = 0;
        int format = -1;  // the frame's pixel format (AVPixelFormat)
    };

    BgrConverter() = default;
    ~BgrConverter();
    BgrConverter(const BgrConverter&) = delete;
    BgrConverter& operator=(const BgrConverter&) = delete;

    // The whole frame as a new height x width CV_8UC3 image. Empty for no frame, a frame without
    // a size, or a pixel format the scaler cannot read (a frame still in graphics memory).
    cv::Mat to_bgr(const AVFrame* frame);
    // The BGR image converted into a new frame of frame's width, height and pixel format, with its
    // own buffer (av_image_alloc, alignment 1); the caller frees the buffer (data[0]) and then the
    // frame. nullptr when the image is not a CV_8UC3 image of the frame's size, or the format
    // cannot be written.
    AVFrame* from_bgr(const cv::Mat& image, const AVFrame* frame);
    // Frees both scalers; the next frame makes them again.
    void reset();

    const Scaler& to_bgr_scaler() const { return toBgr; }
    const Scaler& from_bgr_scaler() const { return fromBgr; }

private:
    Scaler toBgr;
    Scaler fromBgr;
};
