// A real H.264 stream through the recorder: every packet of the written minute decodes to the
// same pictures as the source's packets over that minute.
#include <gtest/gtest.h>

#include <cstdlib>

#include "RecordTestUtil.h"
#include "platform/Platform.h"
#include "record/RecordAV.h"
#include "record/RecordCamera.h"
#include "record/RecordFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/adler32.h>
#include <libavutil/imgutils.h>
}

using namespace rectest;
using namespace record_file;

namespace {

// Decodes packets with parameters par; the count of pictures and a checksum over their pixels.
struct Decoded {
    int frames = 0;
    unsigned long sum = 1;
};

struct Decoder {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = av_frame_alloc();
    Decoded d;
    explicit Decoder(const AVCodecParameters* par) {
        const AVCodec* c = avcodec_find_decoder(par->codec_id);
        ctx = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(ctx, par);
        ctx->thread_count = 1;
        EXPECT_EQ(avcodec_open2(ctx, c, nullptr), 0);
    }
    ~Decoder() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
    }
    void drain() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++d.frames;
            for (int y = 0; y < frame->height; ++y)
                d.sum = av_adler32_update(d.sum, frame->data[0] + y * frame->linesize[0], frame->width);
            av_frame_unref(frame);
        }
    }
    void send(const AVPacket* p) {
        avcodec_send_packet(ctx, p);
        drain();
    }
    Decoded finish() {
        avcodec_send_packet(ctx, nullptr);
        drain();
        return d;
    }
};

}  // namespace

TEST(RecordMedia, WrittenMinuteDecodesLikeTheSource) {
    TempDir dir;
    std::string src = dir.file("src.mp4");
    std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 8 "
                      "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -y " + src;
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg with libx264 is not available";

    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, src.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vs, 0);

    platform::ManualClock clock{80'000'000, {2026, 12, 18, 10, 4, 0, 0}};
    platform::UseManualClock(&clock);
    RecordCamera rec;
    rec.cameraId = 1;
    rec.isRecording = true;
    rec.set_enable_record_camera(true);
    rec.copyBreakMs = 0;
    rec.add_avcodec_param(fmt->streams[vs]->codecpar, nullptr, 25);

    Decoder source(fmt->streams[vs]->codecpar);
    AVPacket* pkt = av_packet_alloc();
    int pushed = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vs) {
            if (pushed == 150) clock.set_local_time({2026, 12, 18, 10, 5, 0, 0});  // closes 10:04
            rec.push_video_packet(pkt);
            if (pushed < 150) source.send(pkt);
            ++pushed;
            clock.advance(40);
        }
        av_packet_unref(pkt);
    }
    ASSERT_GT(pushed, 150);
    Decoded want = source.finish();

    RecordCamInfoResult r;
    rec.record_camera(dir.file("vid_4.zlm").c_str(), &r);
    platform::UseManualClock(nullptr);
    ASSERT_GT(r.totalFileSize, 0);
    EXPECT_EQ(r.startSec, 0);
    EXPECT_EQ(r.endSec, 5);

    RecordFileReader rd;
    ASSERT_EQ(rd.open(dir.file("vid_4.zlm")), ReadCode::Ok);
    AVCodecParameters* par = avcodec_parameters_alloc();
    ASSERT_TRUE(CodecParametersFromImage(rd.header().videoCodecPar, rd.video_extradata(), par));
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(par->width, 320);
    Decoder copy(par);
    Record rc;
    int records = 0;
    while (rd.next(rc) == ReadCode::Ok) {
        AVPacket* p = av_packet_alloc();
        PacketFromImage(rc.header.packet, rc.payload.data(), p);
        copy.send(p);
        av_packet_free(&p);
        ++records;
    }
    Decoded got = copy.finish();
    EXPECT_EQ(records, 150);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.sum, want.sum);
    EXPECT_EQ(want.frames, 150);

    avcodec_parameters_free(&par);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
}
