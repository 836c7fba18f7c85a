// The shared day of record files: the recorder wrote the minutes where readers look for them, the
// key frames sit where each variant puts them, and the stripe of a decoded record names its picture.
#include <gtest/gtest.h>

#include "record/RecordAV.h"
#include "record/RecordFile.h"
#include "support/RecordDay.h"
#include "support/TempDir.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace record_file;
using zt::RecordDay;
using zt::RecordDayOptions;

namespace {

// Decodes a file's records from a record offset; the stripe of the first picture that comes out.
int FirstStripeFrom(const std::string& path, int64_t offset) {
    RecordFileReader rd;
    if (rd.open(path) != ReadCode::Ok || rd.seek(offset) != ReadCode::Ok) return -2;
    AVCodecParameters* par = avcodec_parameters_alloc();
    CodecParametersFromImage(rd.header().videoCodecPar, rd.video_extradata(), par);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_parameters_free(&par);
    ctx->thread_count = 1;
    int stripe = -3;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    Record rec;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        while (stripe == -3 && rd.next(rec) == ReadCode::Ok) {
            if (rec.header.recordType != kRecordTypeVideo) continue;
            PacketFromImage(rec.header.packet, rec.payload.data(), pkt);
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            if (avcodec_receive_frame(ctx, frame) == 0) stripe = RecordDay::ReadStripe(frame);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return stripe;
}

struct DayCase {
    const char* name;
    RecordDayOptions options;
    int firstKeySecond;  // first second with a key-frame entry in the minutes after the first
    bool audio;
    bool keyFrameFirstInItsSecond;  // false with B-frames: a key frame is pushed before its picture's time
};
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class RecordDayTest : public ::testing::TestWithParam<DayCase> {};

TEST_P(RecordDayTest, MinutesLieWhereReadersLookAndStripesNameThePictures) {
    const DayCase& c = GetParam();
    TempDir dir;
    RecordDay day(dir.path(), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    EXPECT_EQ(day.root(), dir.path() + "/records/18_12_2026/cam0");
    const std::vector<std::pair<int, int>> minutes = {{10, 58}, {10, 59}, {11, 0}, {11, 1}};
    ASSERT_EQ(day.files().size(), minutes.size());
    for (size_t i = 0; i < minutes.size(); ++i) {
        const auto [h, m] = minutes[i];
        SCOPED_TRACE(day.file(h, m));
        EXPECT_EQ(day.files()[i], day.file(h, m));
        RecordFileReader rd;
        ASSERT_EQ(rd.open(day.file(h, m), ReadOptions{true}), ReadCode::Ok);
        EXPECT_EQ(rd.has_audio(), c.audio);
        EXPECT_EQ(rd.header().videoCodecPar.width, 320);
        if (i == 0) continue;
        // a minute that continues a group of pictures has no key frame before its first key second
        for (int s = 0; s < c.firstKeySecond; ++s) EXPECT_EQ(rd.key_frame_offset(s), -1) << s;
        EXPECT_GE(rd.key_frame_offset(c.firstKeySecond), 0);
        EXPECT_GT(rd.header().lastIFrame.size, 0);  // the key frame that the minute before ended with
        // from second 30's entry, the first picture is a key frame of that second or the one before
        // (with key frames on whole seconds: the picture pushed first in second 30)
        const int sec = (h * 60 + m) * 60 + 30;
        const int64_t at = rd.seek_offset_for_second(30);
        ASSERT_GE(at, 0);
        if (!c.keyFrameFirstInItsSecond) continue;
        const int n = FirstStripeFrom(day.file(h, m), at);
        EXPECT_EQ(n % c.options.gop, 0) << n;
        EXPECT_GE(day.second_of_picture(n), sec - 1) << n;
        EXPECT_LE(day.second_of_picture(n), sec) << n;
        if (c.firstKeySecond == 0) {
            EXPECT_EQ(n, day.first_picture_of(sec));
        }
    }
    EXPECT_EQ(day.second_of_picture(day.first_picture_of(RecordDay::kFirstSecond + 90)), RecordDay::kFirstSecond + 90);
    EXPECT_EQ(day.first_picture_of(RecordDay::kFirstSecond - 1), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RecordDayTest,
    ::testing::Values(DayCase{"Gop25", {}, 0, false, true},
                      DayCase{"Gop50LateStart", {50, 1500, RecordDayOptions::Audio::None, 0, {}}, 1, false, true},
                      DayCase{"Alaw", {25, 0, RecordDayOptions::Audio::Alaw, 0, {}}, 0, true, true},
                      DayCase{"Aac", {25, 0, RecordDayOptions::Audio::Aac, 0, {}}, 0, true, true},
                      DayCase{"BFrames", {25, 0, RecordDayOptions::Audio::None, 2, {}}, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
