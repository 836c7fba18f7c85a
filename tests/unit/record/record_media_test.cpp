// A real H.264 stream through the recorder: every packet of the written minute decodes to the
// same pictures as the source's packets over that minute.
#include <gtest/gtest.h>

#include <cstdlib>

#include "RecordTestUtil.h"
#include "platform/Platform.h"
#include "record/RecordAV.h"
#include "record/RecordCamera.h"
#include "record/RecordFile.h"
#include "support/FrameDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace rectest;
using namespace record_file;

using zt::Decoded;
using Decoder = zt::FrameDecoder;

// Feeds a generated clip to a recorder and to a reference decoder, has the recorder write the
// minute that was closed, then decodes the written packets and compares the two results. The
// reference decoder gets just the first 150 packets, the ones that belong to the closed minute.
TEST(RecordMedia, WrittenMinuteDecodesLikeTheSource) {
    TempDir dir;
    std::string src = dir.file("src.mp4");
    // Eight seconds at 25 frames per second give about 200 packets, enough to pass the cut at 150.
    // With -bf 0 there are no B-frames, so packets come in display order and a cut between two of
    // them splits no reordered group.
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
            // The clock is moved before the push, so packet 150 is the first one of 10:05 and
            // stays out of the file.
            if (pushed == 150) clock.set_local_time({2026, 12, 18, 10, 5, 0, 0});  // closes 10:04
            rec.push_video_packet(pkt);
            if (pushed < 150) source.send(pkt);
            ++pushed;
            clock.advance(40);
        }
        // av_read_frame hands over a new reference each time, so it is dropped for packets of
        // other streams too.
        av_packet_unref(pkt);
    }
    ASSERT_GT(pushed, 150);
    Decoded want = source.finish();

    RecordCamInfoResult r;
    rec.record_camera(dir.file("vid_4.zlm").c_str(), &r);
    platform::UseManualClock(nullptr);
    ASSERT_GT(r.totalFileSize, 0);
    KeepAsSeed(dir.file("vid_4.zlm"), "h264_minute");
    EXPECT_EQ(r.startSec, 0);
    // The last packet of the minute, number 149, is pushed 149 x 40 = 5960 ms after the first,
    // which falls in second 5.
    EXPECT_EQ(r.endSec, 5);

    RecordFileReader rd;
    ASSERT_EQ(rd.open(dir.file("vid_4.zlm")), ReadCode::Ok);
    AVCodecParameters* par = avcodec_parameters_alloc();
    // The second decoder is set up from the file's header and extradata alone, so the file must
    // carry all that decoding needs.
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
    // Without this fixed number, two decoders that both produced nothing would compare as equal.
    EXPECT_EQ(want.frames, 150);
    EXPECT_EQ(got.errors, 0);

    avcodec_parameters_free(&par);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
}
