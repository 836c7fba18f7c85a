// Test helper: decodes video packets with FFmpeg and sums up the pictures: their count, a checksum
// over their luma pixels, and every packet or picture the decoder found damaged.
#pragma once

#include <gtest/gtest.h>

#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/adler32.h>
#include <libavutil/frame.h>
}

namespace zt {

struct Decoded {
    int frames = 0;
    unsigned long sum = 1;
    int errors = 0;  // packets refused and pictures flagged as damaged
};

class FrameDecoder {
public:
    explicit FrameDecoder(const AVCodecParameters* par) {
        const AVCodec* c = avcodec_find_decoder(par->codec_id);
        ctx_ = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(ctx_, par);
        ctx_->thread_count = 1;
        EXPECT_EQ(avcodec_open2(ctx_, c, nullptr), 0);
    }
    ~FrameDecoder() {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
    }
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    void send(const AVPacket* p) {
        if (avcodec_send_packet(ctx_, p) < 0) ++d_.errors;
        drain();
    }
    // Called with each picture as it comes out, before it is summed up.
    std::function<void(const AVFrame*)> onPicture;

    Decoded finish() {
        avcodec_send_packet(ctx_, nullptr);
        drain();
        return d_;
    }

private:
    void drain() {
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            ++d_.frames;
            if (onPicture) onPicture(frame_);
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++d_.errors;
            for (int y = 0; y < frame_->height; ++y)
                d_.sum = av_adler32_update(d_.sum, frame_->data[0] + y * frame_->linesize[0], frame_->width);
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = av_frame_alloc();
    Decoded d_;
};

}  // namespace zt
