// Frames to BGR images and back through one converter, whose scalers stay between frames: each
// conversion must equal one made with a scaler of its own, also when the pixel format changes at
// the same size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include "base/BgrConverter.h"

namespace {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A frame made by from_bgr: its buffer is its own (av_image_alloc).
struct OwnBufferFree {
    void operator()(AVFrame* f) const {
        av_freep(&f->data[0]);
        av_frame_free(&f);
    }
};
using OwnBufferFrame = std::unique_ptr<AVFrame, OwnBufferFree>;

struct ScalerFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// A smooth BGR picture, different for each seed.
cv::Mat Picture(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + 3 * x + seed), static_cast<uchar>(30 + 4 * y),
                                              static_cast<uchar>(200 - 2 * x - y + seed));
    return m;
}

// One conversion with a scaler made for it alone (the same method as the converter's).
void Convert(const uint8_t* const src[], const int srcStride[], AVPixelFormat from, uint8_t* const dst[],
             const int dstStride[], AVPixelFormat to, int w, int h) {
    std::unique_ptr<SwsContext, ScalerFree> sws(
        sws_getContext(w, h, from, w, h, to, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    ASSERT_TRUE(sws);
    sws_scale(sws.get(), src, srcStride, 0, h, dst, dstStride);
}

// The picture as a decoded frame of the given format.
Frame DecodedFrame(const cv::Mat& bgr, AVPixelFormat fmt) {
    Frame f(av_frame_alloc());
    f->width = bgr.cols;
    f->height = bgr.rows;
    f->format = fmt;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    const uint8_t* src[4] = {bgr.data, nullptr, nullptr, nullptr};
    int srcStride[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    Convert(src, srcStride, AV_PIX_FMT_BGR24, f->data, f->linesize, fmt, bgr.cols, bgr.rows);
    return f;
}

cv::Mat ReferenceBgr(const AVFrame* f) {
    cv::Mat m(f->height, f->width, CV_8UC3);
    uint8_t* dst[4] = {m.data, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(m.step), 0, 0, 0};
    Convert(f->data, f->linesize, static_cast<AVPixelFormat>(f->format), dst, dstStride, AV_PIX_FMT_BGR24, f->width,
            f->height);
    return m;
}

// Plane by plane, the visible bytes of two frames of the same shape; empty when they are equal.
std::string PlanesDiffer(const AVFrame* a, const AVFrame* b) {
    const auto fmt = static_cast<AVPixelFormat>(a->format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    for (int p = 0; p < av_pix_fmt_count_planes(fmt); ++p) {
        const int bytes = av_image_get_linesize(fmt, a->width, p);
        const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        const int rows = chroma ? AV_CEIL_RSHIFT(a->height, d->log2_chroma_h) : a->height;
        for (int y = 0; y < rows; ++y)
            if (std::memcmp(a->data[p] + y * a->linesize[p], b->data[p] + y * b->linesize[p], bytes) != 0)
                return "plane " + std::to_string(p) + " row " + std::to_string(y);
    }
    return {};
}

double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3;
}

struct Shape {
    int w, h;
    AVPixelFormat fmt;
};
struct SequenceCase {
    const char* name;
    std::vector<Shape> frames;  // converted in this order through one converter
};

class BgrSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(BgrSequence, EveryFrameConvertsAsWithAScalerOfItsOwn) {
    BgrConverter converter;
    const Shape* previous = nullptr;
    SwsContext* previousToBgr = nullptr;
    SwsContext* previousFromBgr = nullptr;
    int seed = 0;
    for (const Shape& s : GetParam().frames) {
        SCOPED_TRACE(std::to_string(seed) + ": " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " +
                     av_get_pix_fmt_name(s.fmt));
        const cv::Mat picture = Picture(s.w, s.h, 7 * seed++);
        Frame frame = DecodedFrame(picture, s.fmt);
        ASSERT_TRUE(frame);

        // Frame to BGR.
        const cv::Mat expected = ReferenceBgr(frame.get());
        const cv::Mat image = converter.to_bgr(frame.get());
        ASSERT_EQ(image.size(), cv::Size(s.w, s.h));
        ASSERT_EQ(image.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
        // The reference itself shows the picture (a gray frame keeps only its brightness).
        if (s.fmt != AV_PIX_FMT_GRAY8) {
            EXPECT_LT(MeanDifference(expected, picture), 6.0);
        }

        // BGR back into a frame of the decoded frame's shape.
        OwnBufferFrame back(converter.from_bgr(picture, frame.get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, s.w);
        EXPECT_EQ(back->height, s.h);
        EXPECT_EQ(back->format, s.fmt);
        EXPECT_EQ(PlanesDiffer(back.get(), frame.get()), "");

        // The scalers stay while the shape does.
        const BgrConverter::Scaler& to = converter.to_bgr_scaler();
        EXPECT_EQ(to.width, s.w);
        EXPECT_EQ(to.height, s.h);
        EXPECT_EQ(to.format, s.fmt);
        EXPECT_EQ(converter.from_bgr_scaler().format, s.fmt);
        if (previous && previous->w == s.w && previous->h == s.h && previous->fmt == s.fmt) {
            EXPECT_EQ(to.context, previousToBgr);
            EXPECT_EQ(converter.from_bgr_scaler().context, previousFromBgr);
        }
        previous = &s;
        previousToBgr = to.context;
        previousFromBgr = converter.from_bgr_scaler().context;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndSizes, BgrSequence,
    ::testing::Values(
        SequenceCase{"Yuv420pThenNv12", {{64, 48, AV_PIX_FMT_YUV420P}, {64, 48, AV_PIX_FMT_NV12}}},
        SequenceCase{"Yuv420pThenGray", {{64, 48, AV_PIX_FMT_YUV420P}, {64, 48, AV_PIX_FMT_GRAY8}}},
        SequenceCase{"LimitedThenFullRange", {{64, 48, AV_PIX_FMT_YUV420P}, {64, 48, AV_PIX_FMT_YUVJ420P}}},
        SequenceCase{"Yuv444pThenYuv420p", {{64, 48, AV_PIX_FMT_YUV444P}, {64, 48, AV_PIX_FMT_YUV420P}}},
        SequenceCase{"BackToTheFirstFormat",
                     {{64, 48, AV_PIX_FMT_BGR24}, {64, 48, AV_PIX_FMT_YUV420P}, {64, 48, AV_PIX_FMT_BGR24}}},
        SequenceCase{"SizeThenFormat",
                     {{64, 48, AV_PIX_FMT_YUV420P}, {32, 24, AV_PIX_FMT_YUV420P}, {32, 24, AV_PIX_FMT_NV12}}},
        SequenceCase{"SameShapeKeepsItsScalers",
                     {{64, 48, AV_PIX_FMT_NV12}, {64, 48, AV_PIX_FMT_NV12}, {64, 48, AV_PIX_FMT_NV12}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BgrConverter, FramesAndImagesItCannotConvertGiveNothing) {
    BgrConverter converter;
    Frame good = DecodedFrame(Picture(32, 24, 0), AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(good);

    Frame sizeless(av_frame_alloc());
    sizeless->format = AV_PIX_FMT_YUV420P;
    // A frame still in graphics memory: its format names no planes swscale can read.
    Frame hardware(av_frame_alloc());
    hardware->width = 32;
    hardware->height = 24;
    hardware->format = AV_PIX_FMT_VAAPI;
    const AVFrame* frames[] = {nullptr, sizeless.get(), hardware.get()};
    for (const AVFrame* f : frames) {
        EXPECT_TRUE(converter.to_bgr(f).empty());
        EXPECT_EQ(converter.from_bgr(Picture(32, 24, 0), f), nullptr);
    }

    const cv::Mat images[] = {cv::Mat(), Picture(33, 24, 0), cv::Mat(24, 32, CV_8UC1, cv::Scalar(9)),
                              cv::Mat(24, 32, CV_8UC4, cv::Scalar(9, 9, 9, 9))};
    for (const cv::Mat& m : images) EXPECT_EQ(converter.from_bgr(m, good.get()), nullptr) << m.cols << " " << m.type();

    // After all of these, a good frame still converts.
    EXPECT_EQ(cv::norm(converter.to_bgr(good.get()), ReferenceBgr(good.get()), cv::NORM_INF), 0.0);
    converter.reset();
    EXPECT_EQ(converter.to_bgr_scaler().context, nullptr);
    EXPECT_EQ(cv::norm(converter.to_bgr(good.get()), ReferenceBgr(good.get()), cv::NORM_INF), 0.0);
}

}  // namespace
