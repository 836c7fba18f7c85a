// The packet ring, its minute bookkeeping and the minute record writer, driven by a manual clock.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "RecordTestUtil.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "record/RecordFile.h"

using namespace rectest;
using namespace record_file;

namespace {

// Fixture for the recorder driven without real time passing: the clock starts at 10:04:00 and
// moves only when a helper sets or advances it. seq numbers the pushed packets across video and
// audio, and that number comes back from the payload, so a test can tell exactly which packets
// ended up in a file.
class RecorderTest : public ::testing::Test {
protected:
    platform::ManualClock clock{50'000'000, {2026, 12, 18, 10, 4, 0, 0}};
    RecordCamera rec;
    Par video;
    uint32_t seq = 0;
    TempDir dir;

    // The manual clock goes in first so that the recorder's setup already runs on it. copyBreakMs
    // 0 takes the pause out of copying, and minuteWaitMs 200 bounds how long a write waits for a
    // minute that has not been closed yet.
    void SetUp() override {
        platform::UseManualClock(&clock);
        FillVideo(video.p);
        rec.cameraId = 3;
        rec.isRecording = true;
        rec.set_enable_record_camera(true);
        rec.copyBreakMs = 0;
        rec.minuteWaitMs = 200;
    }
    // The clock is a member of the fixture, so the platform's pointer to it has to be cleared
    // before the fixture is destroyed.
    void TearDown() override { platform::UseManualClock(nullptr); }

    // Sets only the time of day. The recorder notices a new minute when the next packet is pushed,
    // which is why tests follow a jump to a new minute with one more packet.
    void at(int h, int m, int s, int ms = 0) { clock.set_local_time({2026, 12, 18, h, m, s, ms}); }
    // Pushes one video packet (key every keyEvery packets, counted by seq) and moves the clock.
    void video_packet(bool key, uint64_t stepMs) {
        // The packet is pushed at the current time and the clock moves afterwards, so stepMs is
        // the distance to the next packet. The packet is freed at once; whatever the ring needs
        // later it must hold itself.
        AVPacket* p = MakePacket(seq++, key);
        rec.push_video_packet(p);
        av_packet_free(&p);
        clock.advance(stepMs);
    }
    void audio_packet(uint64_t stepMs = 0) {
        AVPacket* p = MakePacket(seq++, false, 6);
        p->stream_index = 1;
        rec.push_audio_packet(p);
        av_packet_free(&p);
        clock.advance(stepMs);
    }
    // n video packets from the current time, stepMs apart, key frames every gop packets.
    void minute_of(int n, uint64_t stepMs, int gop = 50) {
        // The clock ends n * stepMs after the start, so the product has to stay under the time
        // left in the minute. For example, 150 packets at 390 ms cover 58.5 s and leave the minute
        // open until a test moves on.
        for (int i = 0; i < n; ++i) video_packet(i % gop == 0, stepMs);
    }
    RecordCamInfoResult write(const std::string& path) {
        RecordCamInfoResult r;
        rec.record_camera(path.c_str(), &r);
        // The error_code form is needed because some tests pass names too long for the file
        // system, where the plain form of exists would throw instead of answering false.
        std::error_code ec;
        if (std::filesystem::exists(path, ec))
            KeepAsSeed(path, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        return r;
    }
};

// open has to be checked first: the other fields describe the file only when it is Ok, and end is
// not set at all when opening failed.
struct ReadBack {
    ReadCode open;
    FileRecordHeader header;
    std::vector<Record> records;
    ReadCode end;
    int64_t headerLength = 0;
    std::vector<uint8_t> lastIFrame;
};

ReadBack ReadAll(const std::string& path) {
    ReadBack b;
    RecordFileReader r;
    b.open = r.open(path);
    if (b.open != ReadCode::Ok) return b;
    b.header = r.header();
    b.headerLength = r.header_length();
    b.lastIFrame = r.last_iframe_payload();
    // Reading stops at the first code other than Ok and keeps it in end, so a caller can tell a
    // complete file (End) from one that breaks off. The one Record is reused and copied into the
    // list on each round.
    Record rec;
    while ((b.end = r.next(rec)) == ReadCode::Ok) b.records.push_back(rec);
    return b;
}

// The file of 100 video packets 500 ms apart from 10:04:00 (key frames at packets 0 and 50, 8
// payload bytes each), written from the layout by hand: field offsets, widths and values.
std::vector<uint8_t> GoldenFile(bool withLastKey) {
    // A record is a 112-byte header and its payload. The header's packet fields start at byte 24
    // and take 88 bytes, the same block that sits at 416 in the file header and brings that to
    // 504.
    const size_t kRec = 112 + 8;
    const size_t lastKeyBytes = withLastKey ? 8 : 0;
    // Everything starts as zero and only non-zero or telling fields are set below, so the byte
    // comparison also requires unused fields and padding to be written as zero. The sizes come to
    // 12534 bytes, or 12542 with the key frame.
    std::vector<uint8_t> b(504 + 30 + lastKeyBytes + 100 * kRec, 0);
    Put32(b, 0, 0);   // beginSec
    Put32(b, 4, 49);  // endSec
    for (int s = 0; s < 60; ++s) {
        // Each second points to the key frame it decodes from, counted from the first record and
        // not from the start of the file. Packet 50 falls in second 25, so seconds 25 to 49 hold
        // 50 * 120 = 6000, and the seconds without packets hold -1. The offsets therefore stay the
        // same when the header grows by a key frame.
        int32_t v = s < 25 ? 0 : s < 50 ? static_cast<int32_t>(50 * kRec) : -1;
        Put32(b, 16 + 4 * s, static_cast<uint32_t>(v));
    }
    Put32(b, 256, 0);  // hasAudio
    // video codec parameters at 272
    Put32(b, 272 + 0, 0);            // codec_type video
    Put32(b, 272 + 4, 28);           // H.264 in the file's numbering
    Put32(b, 272 + 8, 0x31637661);   // codec_tag
    Put32(b, 272 + 24, 30);          // extradata_size
    Put32(b, 272 + 28, 0);           // YUV420P
    Put64(b, 272 + 32, 2000000);     // bit_rate
    Put32(b, 272 + 48, 100);         // profile
    Put32(b, 272 + 52, 31);          // level
    Put32(b, 272 + 56, 1280);
    Put32(b, 272 + 60, 720);
    Put32(b, 272 + 64, 1);           // sample aspect 1:1
    Put32(b, 272 + 68, 1);
    Put32(b, 272 + 72, 1);           // progressive
    Put32(b, 272 + 76, 1);           // limited range
    Put32(b, 272 + 80, 2);           // primaries unspecified
    Put32(b, 272 + 84, 2);           // transfer unspecified
    Put32(b, 272 + 88, 2);           // colour space unspecified
    Put32(b, 272 + 92, 1);           // chroma left
    // After the fixed header come the extradata, then the optional key frame payload, then the
    // records. pos follows that order, so each part must be added before the next is placed.
    size_t pos = 504;
    for (int i = 0; i < 30; ++i) b[pos + i] = static_cast<uint8_t>(0xE0 + i);
    pos += 30;
    if (withLastKey) {
        // the last key frame of the previous file: packet 50
        Put64(b, 416 + 8, 50 * 3600);
        Put64(b, 416 + 16, 50 * 3600);
        Put32(b, 416 + 32, 8);
        Put32(b, 416 + 40, 1);
        Put64(b, 416 + 64, 3600);
        Put64(b, 416 + 72, 1050);
        // A payload is the packet number in four bytes, lowest first, then its low byte four
        // times. The record loop below builds the same pattern for each packet.
        const uint8_t pay[8] = {50, 0, 0, 0, 50, 50, 50, 50};
        std::memcpy(&b[pos], pay, 8);
        pos += 8;
    }
    for (uint32_t i = 0; i < 100; ++i) {
        size_t r = pos + i * kRec;
        Put32(b, r + 0, i / 2);               // sec
        Put32(b, r + 4, i);                   // frameIndex
        // deltaMs is the distance to the packet before. The first packet has none before it and
        // carries 40, which is 1000 / 25 for the 25 frames per second the test passes in.
        Put32(b, r + 8, i == 0 ? 40 : 500);   // deltaMs
        b[r + 12] = i == 99 ? 1 : 0;          // isLast
        Put32(b, r + 16, 2);                  // video
        // Timestamps advance by 3600 per packet while the clock moves 500 ms. The seconds and
        // deltas in a record come from the clock, not from these stamps.
        Put64(b, r + 24 + 8, i * 3600);       // pts
        Put64(b, r + 24 + 16, i * 3600);      // dts
        Put32(b, r + 24 + 32, 8);             // size
        Put32(b, r + 24 + 36, 0);             // stream_index
        Put32(b, r + 24 + 40, i % 50 == 0 ? 1 : 0);
        Put64(b, r + 24 + 64, 3600);          // duration
        Put64(b, r + 24 + 72, 1000 + i);      // pos
        for (int k = 0; k < 8; ++k) b[r + 112 + k] = static_cast<uint8_t>(k < 4 ? (i >> (8 * k)) : i);
    }
    return b;
}

}  // namespace

// The packet at 10:05:00 closes the minute without belonging to it. totalFileSize counts the
// records alone, 12000 bytes of a 12534-byte file, and the single run of seconds 0 to 49 is
// reported in startSec and endSec, leaving the list empty.
TEST_F(RecorderTest, GoldenBytesOfAWrittenMinute) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    minute_of(100, 500);
    at(10, 5, 0);
    video_packet(true, 1000);  // closes 10:04
    auto r = write(dir.file("vid_4.zlm"));
    EXPECT_EQ(r.totalFileSize, 100 * 120);
    EXPECT_EQ(r.startSec, 0);
    EXPECT_EQ(r.endSec, 49);
    EXPECT_EQ(r.listTimeCount, 0);
    std::vector<uint8_t> expected = GoldenFile(false);
    std::vector<uint8_t> got = ReadBytes(dir.file("vid_4.zlm"));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "byte " << i;

    // The same minute again: the header now carries this minute's last key frame (packet 50).
    auto r2 = write(dir.file("again.zlm"));
    EXPECT_EQ(r2.totalFileSize, 100 * 120);
    std::vector<uint8_t> expected2 = GoldenFile(true);
    std::vector<uint8_t> got2 = ReadBytes(dir.file("again.zlm"));
    ASSERT_EQ(got2.size(), expected2.size());
    for (size_t i = 0; i < got2.size(); ++i) ASSERT_EQ(got2[i], expected2[i]) << "byte " << i;
}

// The reader is tested on the hand-built bytes rather than on the writer's output, so a layout
// mistake shared by both would still show.
TEST_F(RecorderTest, HandBuiltFileReadsBackExactly) {
    std::string path = dir.file("hand.zlm");
    WriteBytes(path, GoldenFile(true));
    ReadBack b = ReadAll(path);
    ASSERT_EQ(b.open, ReadCode::Ok);
    EXPECT_EQ(b.end, ReadCode::End);
    EXPECT_EQ(b.headerLength, 504 + 30 + 8);
    EXPECT_EQ(b.header.beginSec, 0);
    EXPECT_EQ(b.header.endSec, 49);
    EXPECT_EQ(b.header.videoCodecPar.codec_id, 28);
    EXPECT_EQ(b.header.videoCodecPar.width, 1280);
    EXPECT_EQ(b.header.videoCodecPar.bit_rate, 2000000);
    EXPECT_EQ(b.header.lastIFrame.size, 8);
    EXPECT_EQ(b.header.lastIFrame.pts, 50 * 3600);
    EXPECT_EQ(b.lastIFrame, (std::vector<uint8_t>{50, 0, 0, 0, 50, 50, 50, 50}));
    EXPECT_EQ(b.header.iFrameAdd[24], 0);
    // Packet 49 arrives at 24.5 s and still belongs to the first group, so second 24 points to
    // offset 0, while second 25 begins with the key frame at packet 50.
    EXPECT_EQ(b.header.iFrameAdd[25], 50 * 120);
    EXPECT_EQ(b.header.iFrameAdd[50], -1);
    ASSERT_EQ(b.records.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        const Record& r = b.records[i];
        EXPECT_EQ(r.header.sec, static_cast<int32_t>(i / 2));
        EXPECT_EQ(r.header.frameIndex, static_cast<int32_t>(i));
        EXPECT_EQ(r.header.deltaMs, i == 0 ? 40 : 500);
        EXPECT_EQ(r.header.isLast, i == 99 ? 1 : 0);
        EXPECT_EQ(r.header.recordType, 2);
        EXPECT_EQ(r.header.packet.size, 8);
        EXPECT_EQ(r.header.packet.flags, i % 50 == 0 ? 1 : 0);
        EXPECT_EQ(r.header.packet.pos, 1000 + i);
        EXPECT_EQ(PayloadSeq(r.payload.data()), i);
        // The payload buffer is longer than the packet by at least 32 bytes of padding. Code that
        // needs the true length has to take it from packet.size and not from payload.size().
        EXPECT_GE(r.payload.size(), 8u + 32u);
        EXPECT_EQ(r.offset, static_cast<int64_t>(i) * 120);
    }
}

TEST_F(RecorderTest, ParameterSlotsAndAudioRing) {
    AVPacket* p = MakePacket(1, true);
    rec.push_video_packet(p);  // before any parameters: ignored
    EXPECT_FALSE(rec.state().isInitialized);
    rec.add_avcodec_param(video.p, nullptr, 25);
    EXPECT_EQ(rec.state().paramIndex, 0);
    EXPECT_EQ(rec.param_slot(0).width, 1280);
    EXPECT_EQ(rec.param_slot(0).videoExtradataSize, 30);
    // There are ten slots. The first nine rounds fill slots 1 to 9, and the last, with i = 9,
    // comes back to slot 0 and leaves 30 + 9 = 39 there.
    for (int i = 0; i < 10; ++i) rec.add_avcodec_param(video.p, nullptr, 30 + i);
    EXPECT_EQ(rec.state().paramIndex, 0);  // the eleventh reuses slot 0
    EXPECT_EQ(rec.param_slot(0).fps, 39);
    rec.push_video_packet(p);
    rec.push_video_packet(p);
    EXPECT_EQ(rec.state().writeIndex, 1);
    EXPECT_EQ(rec.state().ringSize, 3000);

    Par audio;
    FillAudio(audio.p);
    // The first audio parameters replace the ring of 3000 with one of 7000. The packets already
    // stored are dropped and recording waits for a key frame again; giving audio once more keeps
    // the ring and its contents.
    rec.add_avcodec_param(video.p, audio.p, 25);
    auto s = rec.state();
    EXPECT_EQ(s.ringSize, 7000);
    EXPECT_EQ(s.writeIndex, -1);
    EXPECT_TRUE(s.waitKeyFrame);
    EXPECT_TRUE(s.enableAudio);
    EXPECT_FALSE(rec.slot(0).isValid);
    rec.push_video_packet(p);
    rec.add_avcodec_param(video.p, audio.p, 25);  // audio again: no new ring
    EXPECT_EQ(rec.state().writeIndex, 0);
    EXPECT_TRUE(rec.slot(0).isValid);
    av_packet_free(&p);
}

TEST_F(RecorderTest, RingWrapsWithSequenceNumbers) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    // Sequence numbers start at 1, so slot i first holds i + 1. Packet 3001 lands on slot 0 and
    // leaves slot 1, with sequence 2, as the oldest. A sequence number that does not fit its slot
    // shows that the slot was overwritten.
    for (int i = 0; i < 3001; ++i) video_packet(false, 10);
    EXPECT_EQ(rec.state().writeIndex, 0);
    EXPECT_EQ(rec.slot(0).sequence, 3001u);  // the oldest slot was overwritten
    EXPECT_EQ(rec.slot(1).sequence, 2u);
    EXPECT_EQ(rec.slot(2999).sequence, 3000u);
}

TEST_F(RecorderTest, MinuteBookkeeping) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    // The field is set directly, without the setter's reset. The ten packets still go into slots 0
    // to 9, but no minute is tracked, which is why the minute recorded next begins at slot 10.
    rec.enableRecordCamera = false;  // off: no bookkeeping
    at(10, 3, 50);
    minute_of(10, 1000);
    EXPECT_EQ(rec.state().currentMinute, -1);
    rec.set_enable_record_camera(true);
    at(10, 4, 10);
    video_packet(true, 100);  // slot 10
    audio_packet(100);        // slot 11
    minute_of(20, 2000);
    at(10, 5, 0);
    video_packet(true, 40);   // slot 32
    auto s = rec.state();
    // The range includes fromIndex and excludes toIndex: slot 32 holds the first packet of 10:05
    // and is also where the new minute starts. In between lie the key packet, the audio packet and
    // 20 video packets, slots 10 to 31.
    EXPECT_EQ(s.fromIndex, 10);
    EXPECT_EQ(s.toIndex, 32);
    EXPECT_EQ(s.currentMinute, 5);
    EXPECT_EQ(s.minuteStartIndex, 32);
    EXPECT_TRUE(rec.slot(11).isAudio);
    EXPECT_EQ(rec.slot(10).secondOfDay, 10 * 3600 + 4 * 60 + 10);

    // Switching continuous recording off and on forgets the minute.
    rec.set_enable_record_camera(false);
    rec.set_enable_record_camera(true);
    s = rec.state();
    EXPECT_EQ(s.fromIndex, -1);
    EXPECT_EQ(s.toIndex, -1);
    EXPECT_EQ(s.currentMinute, -1);

    // After release, no completed minute until the minute changes after the first new packet.
    at(10, 5, 30);
    minute_of(5, 100);
    rec.release();
    rec.add_avcodec_param(video.p, nullptr, 25);
    EXPECT_EQ(rec.state().paramIndex, 0);
    minute_of(5, 100);
    EXPECT_EQ(rec.state().fromIndex, -1);
    EXPECT_EQ(rec.state().writeIndex, 4);
    at(10, 6, 0);
    video_packet(true, 10);
    EXPECT_EQ(rec.state().fromIndex, 0);
    EXPECT_EQ(rec.state().toIndex, 5);
}

TEST_F(RecorderTest, RefusesShortMinutesAndMissingMinutes) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    EXPECT_EQ(write(dir.file("none.zlm")).totalFileSize, 0);  // no completed minute
    // A minute needs at least 100 packets. This one has 99 and is refused before a file is
    // created.
    minute_of(99, 500);
    at(10, 5, 0);
    video_packet(true, 500);
    EXPECT_EQ(write(dir.file("short.zlm")).totalFileSize, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("short.zlm")));

    minute_of(99, 500);  // 10:05 with the packet above: 100
    at(10, 6, 0);
    video_packet(true, 500);
    EXPECT_GT(write(dir.file("ok.zlm")).totalFileSize, 0);

    rec.enableRecordCamera = false;  // switched off at run time
    EXPECT_EQ(write(dir.file("off.zlm")).totalFileSize, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("off.zlm")));
}

TEST_F(RecorderTest, RunsOfSecondsAndGopContinuation) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    // The clock moves only through at(), giving two packets in each of 56 seconds, 112 in all and
    // so enough for a file. Runs that ended go into listTime; the last run is reported as startSec
    // and endSec and sets beginSec in the header.
    for (int s = 0; s <= 59; ++s) {
        if (s >= 21 && s <= 24) continue;
        at(10, 4, s);
        video_packet(s == 0, 0);
        video_packet(false, 0);
    }
    at(10, 5, 0);
    video_packet(false, 0);
    auto r = write(dir.file("runs.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    ASSERT_EQ(r.listTimeCount, 1);
    EXPECT_EQ(r.listTime[0].fromSec, 0);
    EXPECT_EQ(r.listTime[0].toSec, 20);
    EXPECT_EQ(r.startSec, 25);
    EXPECT_EQ(r.endSec, 59);
    // The list belongs to the caller and must be released here, before r takes the next result.
    FreeRecordListTime(r);
    ReadBack b = ReadAll(dir.file("runs.zlm"));
    EXPECT_EQ(b.header.beginSec, 25);
    for (int s = 21; s <= 24; ++s) EXPECT_EQ(b.header.iFrameAdd[s], -1);
    // The only key frame is the very first record, at offset 0, so second 25 points back across
    // the gap to it.
    EXPECT_EQ(b.header.iFrameAdd[25], 0);
    EXPECT_EQ(b.header.lastIFrame.size, 0);

    // The next minute continues the group of pictures: it starts with a non-key packet, seconds
    // before its first key frame have no entry, and the header carries the previous key frame.
    for (int s = 0; s <= 59; ++s) {
        at(10, 5, s);
        video_packet(s == 30, 0);
        video_packet(false, 0);
    }
    at(10, 6, 0);
    video_packet(false, 0);
    r = write(dir.file("next.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    b = ReadAll(dir.file("next.zlm"));
    EXPECT_EQ(b.records.front().header.packet.flags, 0);
    EXPECT_EQ(b.header.iFrameAdd[29], -1);
    EXPECT_GE(b.header.iFrameAdd[30], 0);
    EXPECT_EQ(b.header.lastIFrame.size, 8);
    EXPECT_EQ(b.headerLength, 504 + 30 + 8);
}

TEST_F(RecorderTest, RangeAcrossTheRingEndIsWrittenInOrder) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    at(10, 3, 0);
    // These fill slots 0 to 2949. The 200 packets of 10:04 then take slots 2950 to 2999 and 0 to
    // 149, and the closing packet lands on 150, so the range runs from 2950 round to 150.
    minute_of(2950, 20);
    at(10, 4, 0);
    uint32_t first = seq;
    minute_of(200, 20);
    at(10, 5, 0);
    video_packet(true, 20);
    auto s = rec.state();
    EXPECT_GT(s.fromIndex, s.toIndex);
    auto r = write(dir.file("wrap.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    ReadBack b = ReadAll(dir.file("wrap.zlm"));
    ASSERT_EQ(b.records.size(), 200u);
    for (size_t i = 0; i < b.records.size(); ++i) EXPECT_EQ(PayloadSeq(b.records[i].payload.data()), first + i);
}

TEST_F(RecorderTest, OverwrittenHeadOfTheMinuteIsLeftOut) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    at(10, 4, 0);
    uint32_t first = seq;
    minute_of(1500, 30, 25);
    at(10, 5, 0);
    minute_of(1600, 30, 25);  // 3100 pushes: the first 100 of 10:04 are gone
    auto r = write(dir.file("head.zlm"));
    // Slots 0 to 99 now hold packets of 10:05, so the copy has to begin at slot 100. With key
    // frames every 25 packets, packet 100 is one itself and nothing more is skipped: 1500 - 100 =
    // 1400 records.
    ASSERT_EQ(r.totalFileSize, 1400 * 120);
    ReadBack b = ReadAll(dir.file("head.zlm"));
    ASSERT_FALSE(b.records.empty());
    // Nothing of 10:05 in the file: every packet is one of 10:04's, in order.
    for (size_t i = 0; i < b.records.size(); ++i) {
        uint32_t n = PayloadSeq(b.records[i].payload.data());
        EXPECT_GE(n, first + 100);
        EXPECT_LT(n, first + 1500);
        if (i > 0) {
            EXPECT_EQ(n, PayloadSeq(b.records[i - 1].payload.data()) + 1);
        }
    }
}

TEST_F(RecorderTest, MoreThanTheRingInOneMinuteKeepsTheLastPackets) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    at(10, 4, 0);
    uint32_t first = seq;
    minute_of(3200, 15, 25);  // 48 s
    at(10, 5, 0);
    video_packet(true, 10);
    auto r = write(dir.file("many.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    ReadBack b = ReadAll(dir.file("many.zlm"));
    // The second lap of the ring ends in slot 199, and the closing packet takes slot 200. The file
    // holds the packets of that last lap, 3000 to 3199, starting with a key frame because 3000
    // divides by 25.
    ASSERT_EQ(b.records.size(), 200u);  // 3200 mod 3000
    EXPECT_EQ(PayloadSeq(b.records.front().payload.data()), first + 3000);
    EXPECT_EQ(PayloadSeq(b.records.back().payload.data()), first + 3199);
}

TEST_F(RecorderTest, WritesOnlyUnderTheMinuteThatJustEnded) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    minute_of(150, 390);  // 10:04:00 .. 10:04:58.5
    at(10, 5, 0, 10);     // the client's timer fires before the camera's first 10:05 packet
    RecordCamInfoResult early;
    std::thread client([&] { rec.record_camera(dir.file("early.zlm").c_str(), &early); });
    // Gives the client time to enter its wait before the packet that closes 10:04 arrives. early
    // is written by the other thread and may be read only after the join.
    platform::Sleep(50);
    video_packet(true, 40);
    client.join();
    EXPECT_EQ(early.totalFileSize, 150 * 120);
    EXPECT_EQ(ReadAll(dir.file("early.zlm")).records.size(), 150u);

    // Two minutes later the 10:04 range is stale: it is not written under 10:06's name.
    at(10, 7, 5);
    EXPECT_EQ(write(dir.file("stale.zlm")).totalFileSize, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("stale.zlm")));
}

TEST_F(RecorderTest, ClockGoingBackNeverOverrunsTheRuns) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    // Each step from second 0 to 2 skips second 1 and breaks the run, 200 times in all. The count
    // has to stop at the capacity of the list while the file is still written.
    for (int i = 0; i < 400; ++i) {
        at(10, 4, (i % 2) * 2);  // 0, 2, 0, 2 ...: a gap at every other packet
        video_packet(i == 0, 10);
    }
    at(10, 5, 0);
    video_packet(true, 10);
    auto r = write(dir.file("back.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    EXPECT_EQ(r.listTimeCount, kRecordListTimeCapacity);
    FreeRecordListTime(r);
}

TEST_F(RecorderTest, AudioRecords) {
    Par audio;
    FillAudio(audio.p);
    rec.add_avcodec_param(video.p, audio.p, 25);
    for (int i = 0; i < 120; ++i) {
        video_packet(i == 0, 100);
        audio_packet(100);
    }
    at(10, 5, 0);
    video_packet(true, 10);
    auto r = write(dir.file("audio.zlm"));
    ASSERT_GT(r.totalFileSize, 0);
    RecordFileReader rd;
    ASSERT_EQ(rd.open(dir.file("audio.zlm")), ReadCode::Ok);
    EXPECT_TRUE(rd.has_audio());
    EXPECT_EQ(rd.header().hasAudio, 1);
    EXPECT_EQ(rd.audio_par().codec_id, 0x10007);  // A-law
    EXPECT_EQ(rd.audio_par().channels, 1);
    EXPECT_EQ(rd.audio_par().channel_layout, 4u);  // front centre
    // The audio parameters add 144 bytes after the video extradata, the same width as the video
    // parameters at 272 to 416. No key frame was kept from an earlier file, so nothing else is
    // added.
    EXPECT_EQ(rd.header_length(), 504 + 30 + 144);
    Record a, v;
    ASSERT_EQ(rd.next(v), ReadCode::Ok);
    ASSERT_EQ(rd.next(a), ReadCode::Ok);
    EXPECT_EQ(v.header.recordType, 2);
    EXPECT_EQ(a.header.recordType, 1);
    EXPECT_EQ(a.header.sec, v.header.sec);
}

TEST_F(RecorderTest, FailedWritesReportNothingAndLeaveNothing) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    minute_of(200, 250);
    at(10, 5, 0);
    video_packet(true, 10);

    // A failed write starts the wait for a key frame again; the live camera's next packet
    // restarts the minute in progress, after which the same completed minute can be tried again.
    auto retry = [&](const std::string& p) {
        video_packet(false, 10);
        return write(p);
    };
    // A folder in place of the file, a missing folder, a device.
    EXPECT_EQ(retry(dir.path).totalFileSize, 0);
    EXPECT_EQ(retry(dir.file("missing/vid_4.zlm")).totalFileSize, 0);
    EXPECT_EQ(retry("/dev/full").totalFileSize, 0);
    // A failed write removes its file, but the device must still be there afterwards, even when
    // the test runs as root and could delete it.
    struct stat st {};
    EXPECT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(rec.state().waitKeyFrame);

    // A file that cannot grow beyond 1000 bytes: the write fails part way.
    std::string path = dir.file("full.zlm");
    video_packet(false, 10);
    // The header and three records fit in 1000 bytes and the fourth does not, so the failure comes
    // after data has already reached the file, and that partial file has to be removed.
    auto r = WithFileSizeLimit(1000, [&] { return write(path); });
    EXPECT_EQ(r.totalFileSize, 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A full file system, when this process may mount a small one.
    std::string mnt = dir.file("mnt");
    std::filesystem::create_directory(mnt);
    // Mounting needs root and may still be refused, in which case this step is skipped. 200
    // records take 24000 bytes, more than the 16384 available. The unmount must come before the
    // temporary folder is cleaned up.
    if (geteuid() == 0 && std::system(("mount -t tmpfs -o size=16k tmpfs " + mnt + " 2>/dev/null").c_str()) == 0) {
        auto r2 = retry(mnt + "/vid_4.zlm");
        EXPECT_EQ(r2.totalFileSize, 0);
        EXPECT_FALSE(std::filesystem::exists(mnt + "/vid_4.zlm"));
        std::system(("umount " + mnt).c_str());
    }

    // The same minute still writes where there is room.
    EXPECT_GT(retry(dir.file("vid_4.zlm")).totalFileSize, 0);
}

TEST_F(RecorderTest, NameThatDoesNotFitIsRefused) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    minute_of(120, 400);
    at(10, 5, 0);
    video_packet(true, 10);
    // This path is 305 characters long and the longest accepted is 255. The check on the first 255
    // characters makes sure that the name was refused and not cut short.
    std::string longName = dir.path + "/" + std::string(300 - dir.path.size(), 'a') + ".zlm";
    EXPECT_EQ(write(longName).totalFileSize, 0);
    EXPECT_FALSE(std::filesystem::exists(longName.substr(0, 255)));
    std::string fits = dir.path + "/" + std::string(255 - dir.path.size() - 1, 'b');
    ASSERT_EQ(fits.size(), 255u);
    EXPECT_GT(write(fits).totalFileSize, 0);
    EXPECT_EQ(write("").totalFileSize, 0);
    RecordCamInfoResult none;
    // Called directly because write() takes a std::string, which cannot be built from a null
    // pointer.
    rec.record_camera(nullptr, &none);
    EXPECT_EQ(none.totalFileSize, 0);
}

TEST_F(RecorderTest, NoKeyFrameWhileWaitingGivesAHeaderOnlyFile) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    for (int i = 0; i < 120; ++i) video_packet(false, 400);
    at(10, 5, 0);
    video_packet(false, 10);
    auto r = write(dir.file("nokey.zlm"));
    // Zero here does not mean that no file exists: unlike a refused minute, this one leaves a
    // valid header with beginSec -1 and no records.
    EXPECT_EQ(r.totalFileSize, 0);
    ReadBack b = ReadAll(dir.file("nokey.zlm"));
    ASSERT_EQ(b.open, ReadCode::Ok);
    EXPECT_EQ(b.header.beginSec, -1);
    EXPECT_EQ(b.header.endSec, 0);
    EXPECT_TRUE(b.records.empty());
    for (int s = 0; s < 60; ++s) EXPECT_EQ(b.header.iFrameAdd[s], -1);
}

TEST_F(RecorderTest, ProducerKeepsPushingWhileTheWriterCopies) {
    rec.add_avcodec_param(video.p, nullptr, 25);
    minute_of(1500, 39, 25);
    at(10, 5, 0);
    video_packet(true, 1);
    // The pause during copying gives the producer time to catch up with the writer. The minute
    // fills slots 0 to 1499, so the producer has 1499 free slots before it starts to overwrite
    // what is being copied.
    rec.copyBreakMs = 2;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) {
            // The producer builds its own packets because video_packet() would share seq and the
            // clock between threads. The number 999999 is far above the 1501 used so far, so a
            // foreign packet in the file is unmistakable.
            AVPacket* p = MakePacket(999999, false);
            rec.push_video_packet(p);
            av_packet_free(&p);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto r = write(dir.file("busy.zlm"));
    stop = true;
    producer.join();
    // Either the whole intact minute, or a refusal; never packets of another minute.
    if (r.totalFileSize > 0) {
        ReadBack b = ReadAll(dir.file("busy.zlm"));
        for (const Record& rc : b.records) {
            EXPECT_NE(PayloadSeq(rc.payload.data()), 999999u);
        }
    }
}
