// Continuous recording end to end: a file with video and audio, and a camera of a local RTSP
// server, play through the client operations with recording on, the local minute changes (on a
// driven clock, so the test does not wait for a real minute), and the client writes each finished
// minute into a record file whose time range reads back the same and whose video packets decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "client/CameraWrapper.h"
#include "base/ClientObject.h"
#include "base/GlobalProvider.h"
#include "live/Camera.h"
#include "live/Player.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "record/RecordAV.h"
#include "record/RecordFile.h"
#include "support/FrameDecoder.h"
#include "support/LiveSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

using Zelmor_ALPR_Core::CameraWrapper;
using GlobalVedi::VediFunctions;

namespace {

// A minute file's video records, decoded from its first key frame on (playback starts there too).
struct MinuteFile {
    record_file::FileRecordHeader header;
    std::vector<uint8_t> lastIFramePayload;
    std::vector<record_file::Record> video;  // every video record, in file order
    int firstKey = -1;                       // index in video of the first key frame
    int audio = 0;
    zt::Decoded decoded;                     // of video[firstKey..]
};

bool ReadMinute(const std::string& path, MinuteFile& m) {
    record_file::RecordFileReader rd;
    if (rd.open(path) != record_file::ReadCode::Ok) return false;
    m.header = rd.header();
    m.lastIFramePayload = rd.last_iframe_payload();
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!CodecParametersFromImage(rd.header().videoCodecPar, rd.video_extradata(), par)) {
        avcodec_parameters_free(&par);
        return false;
    }
    zt::FrameDecoder dec(par);
    avcodec_parameters_free(&par);
    record_file::Record rc;
    record_file::ReadCode code;
    while ((code = rd.next(rc)) == record_file::ReadCode::Ok) {
        if (rc.header.recordType != record_file::kRecordTypeVideo) {
            ++m.audio;
            continue;
        }
        if (m.firstKey < 0 && rc.header.packet.flags == 1) m.firstKey = static_cast<int>(m.video.size());
        if (m.firstKey >= 0) {
            AVPacket* p = av_packet_alloc();
            PacketFromImage(rc.header.packet, rc.payload.data(), p);
            dec.send(p);
            av_packet_free(&p);
        }
        m.video.push_back(rc);
    }
    m.decoded = dec.finish();
    return code == record_file::ReadCode::End;
}

class RecordLive : public ::testing::Test {
protected:
    void SetUp() override {
        zt::UseTestSettings(tmp.path(), false);
        GlobalProvider::IsSupportRecord = true;
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    }
    void TearDown() override {
        CameraWrapper::Exit();
        platform::UseManualClock(nullptr);
    }
    // An H.264 + AAC file of the given length, key frame every second; played with its sound, so
    // both reach the recorder.
    std::string MakeClip(double seconds) {
        std::string path = tmp.file("clip.mp4");
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                          "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                          std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac -shortest '" + path +
                          "'";
        return zt::Run(cmd) == 0 ? path : std::string();
    }
    static RecordCamera* RecorderOf(int id) {
        Player* p = camera->player(id);
        return p ? p->recordCamera.get() : nullptr;
    }
    // Waits until the recorder has taken at least n more packets than it had.
    static bool WaitPushes(RecordCamera* r, int n) {
        const int32_t start = r->state().writeIndex;
        return zt::WaitUntil([&] { return r->state().writeIndex >= start + n; }, 10000);
    }
    zt::TempDir tmp;
    zt::EventRecorder events;
};

TEST_F(RecordLive, TheFinishedMinuteIsWrittenAndReadsBackTheSameRange) {
    const int cam = 21;
    std::string clip = MakeClip(20.0);
    ASSERT_FALSE(clip.empty());
    platform::ManualClock clock(10'000'000, {2026, 12, 18, 12, 0, 50, 0});
    platform::UseManualClock(&clock);

    auto play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cam, "rec21", clip, true, false, true, false, 0, 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    RecordCamera* rec = RecorderOf(cam);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->enableRecordCamera.load());
    EXPECT_TRUE(rec->isRecording.load());

    // Four seconds of 12:00:5x, then the first packets of 12:01 close that minute.
    for (int s = 0; s < 4; ++s) {
        ASSERT_TRUE(WaitPushes(rec, 40));
        clock.advance(1000);
    }
    ASSERT_TRUE(WaitPushes(rec, 40));
    clock.set_local_time({2026, 12, 18, 12, 1, 0, 0});
    ASSERT_TRUE(zt::WaitUntil([&] { return rec->state().completedMinute != -1; }, 10000));

    std::string file = tmp.file("vid_0.zlm");
    auto res = CameraWrapper::RecordCamera(cam, file);
    ASSERT_TRUE(res.has_value());
    EXPECT_GT(res->totalFileSize, 0);
    // Seconds of the minute the file covers.
    EXPECT_GE(res->startSec, 50);
    EXPECT_LE(res->endSec, 54);
    EXPECT_LE(res->startSec, res->endSec);
    EXPECT_GT(std::filesystem::file_size(file), static_cast<uintmax_t>(res->totalFileSize));
    auto range = CameraWrapper::ReadRecordFile(file);
    EXPECT_EQ(range.first, res->startSec);
    EXPECT_EQ(range.second, res->endSec);

    CameraWrapper::Stop(cam);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The minute holds the clip's first video packets (and its sound's), unchanged and in order, and decodes to the
    // same pictures as those packets of the clip.
    MinuteFile m;
    ASSERT_TRUE(ReadMinute(file, m));
    EXPECT_GT(m.audio, 0);
    ASSERT_GE(m.video.size() + m.audio, 200u);
    EXPECT_EQ(m.firstKey, 0);
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, clip.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vs, 0);
    zt::Decoded want;
    {
        zt::FrameDecoder source(fmt->streams[vs]->codecpar);
        AVPacket* pkt = av_packet_alloc();
        size_t n = 0;
        while (n < m.video.size() && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == vs) {
                const record_file::Record& r = m.video[n];
                EXPECT_EQ(r.header.packet.size, pkt->size) << n;
                EXPECT_EQ(r.header.packet.pts, pkt->pts) << n;
                EXPECT_EQ(r.header.packet.dts, pkt->dts) << n;
                EXPECT_TRUE(pkt->size == r.header.packet.size &&
                            std::equal(pkt->data, pkt->data + pkt->size, r.payload.begin()))
                    << "payload of packet " << n;
                source.send(pkt);
                ++n;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        EXPECT_EQ(n, m.video.size());
        want = source.finish();
    }
    avformat_close_input(&fmt);
    EXPECT_EQ(m.decoded.errors, 0);
    EXPECT_EQ(want.errors, 0);
    EXPECT_EQ(m.decoded.frames, static_cast<int>(m.video.size()));
    EXPECT_EQ(m.decoded.frames, want.frames);
    EXPECT_EQ(m.decoded.sum, want.sum);
}

TEST_F(RecordLive, RtspCameraMinutesReadBackAndDecode) {
    const int cam = 24;
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    platform::ManualClock clock(10'000'000, {2026, 12, 18, 12, 0, 55, 0});
    platform::UseManualClock(&clock);

    auto play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cam, "rec24", server.url("/h264"), true, false, true, false, 0, 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    RecordCamera* rec = RecorderOf(cam);
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->isRecording.load());

    // 12:00:55..57 and 12:01:00..02, one driven second per 25 pictures of the live stream; the
    // first packets of 12:01 and of 12:02 close the minute before.
    std::vector<std::string> files;
    std::vector<std::optional<Zelmor_ALPR_Core::RecordCameraResult>> results;
    for (int minute = 0; minute < 2; ++minute) {
        for (int s = 0; s < 3; ++s) {
            ASSERT_TRUE(WaitPushes(rec, 25));
            clock.advance(1000);
        }
        ASSERT_TRUE(WaitPushes(rec, 25));
        const int64_t before = rec->state().completedMinute;
        clock.set_local_time({2026, 12, 18, 12, minute + 1, 0, 0});
        ASSERT_TRUE(zt::WaitUntil([&] { return rec->state().completedMinute != before; }, 10000));
        files.push_back(tmp.file("rtsp_" + std::to_string(minute) + ".zlm"));
        results.push_back(CameraWrapper::RecordCamera(cam, files.back()));
        ASSERT_TRUE(results.back().has_value()) << minute;
    }
    CameraWrapper::Stop(cam);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    MinuteFile m[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        auto range = CameraWrapper::ReadRecordFile(files[i]);
        EXPECT_EQ(range.first, results[i]->startSec);
        EXPECT_EQ(range.second, results[i]->endSec);
        EXPECT_GE(range.first, i == 0 ? 55 : 0);
        EXPECT_LE(range.second, i == 0 ? 58 : 3);
        ASSERT_TRUE(ReadMinute(files[i], m[i]));
        ASSERT_GE(m[i].video.size(), 25u);
        // Every video packet from the first key frame on decodes, cleanly, to one picture.
        ASSERT_GE(m[i].firstKey, 0);
        EXPECT_EQ(m[i].decoded.errors, 0);
        EXPECT_EQ(m[i].decoded.frames, static_cast<int>(m[i].video.size()) - m[i].firstKey);
        EXPECT_EQ(m[i].video.back().header.isLast, 1);
        for (size_t k = 1; k < m[i].video.size(); ++k)
            EXPECT_GT(m[i].video[k].header.packet.dts, m[i].video[k - 1].header.packet.dts) << k;
    }
    // The first minute starts at a key frame; the second one goes on where the first ended and
    // carries the first minute's last key frame for playback of its leading pictures.
    EXPECT_EQ(m[0].firstKey, 0);
    EXPECT_GT(m[1].video.front().header.packet.dts, m[0].video.back().header.packet.dts);
    const record_file::Record* lastKey = nullptr;
    for (const auto& r : m[0].video)
        if (r.header.packet.flags == 1) lastKey = &r;
    ASSERT_NE(lastKey, nullptr);
    EXPECT_EQ(m[1].header.lastIFrame, lastKey->header.packet);
    ASSERT_EQ(m[1].lastIFramePayload.size(), static_cast<size_t>(lastKey->header.packet.size));
    EXPECT_TRUE(std::equal(m[1].lastIFramePayload.begin(), m[1].lastIFramePayload.end(), lastKey->payload.begin()));
}

TEST_F(RecordLive, CamerasWithoutARecorderGiveNoResult) {
    // Ids the store has no slot for, and a slot that never played.
    for (int id : {-1, 100, 150, 77}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(CameraWrapper::RecordCamera(id, tmp.file("none.zlm")).has_value());
        EXPECT_FALSE(CameraWrapper::MotionRecord(id, tmp.file("none.mp4"), 1, 2));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.file("none.zlm")));
}

TEST_F(RecordLive, RecordingSwitchedOffByTheHostWritesNothing) {
    const int cam = 22;
    GlobalProvider::IsSupportRecord = false;
    std::string clip = MakeClip(4.0);
    ASSERT_FALSE(clip.empty());
    auto play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cam, "rec22", clip, true, false, true, false, 0, 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    RecordCamera* rec = RecorderOf(cam);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->isRecording.load());
    EXPECT_EQ(rec->state().writeIndex, -1);
    CameraWrapper::Stop(cam);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    GlobalProvider::IsSupportRecord = true;
}

TEST_F(RecordLive, WindowUpdatesSwitchTheRecorder) {
    const int cam = 23;
    std::string clip = MakeClip(10.0);
    ASSERT_FALSE(clip.empty());
    auto play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cam, "rec23", clip, false, false, false, false, 0, 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    RecordCamera* rec = RecorderOf(cam);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->isRecording.load());
    EXPECT_EQ(rec->cameraId.load(), cam);

    // Recording turned on while the stream runs: the recorder gets the codec parameters and packets.
    CameraWrapper::UpdateHandle(cam, true, false, false, 0, 1);
    EXPECT_TRUE(rec->enableRecordCamera.load());
    EXPECT_TRUE(rec->isRecording.load());
    EXPECT_EQ(rec->param_slot(0).width, 320);
    EXPECT_TRUE(WaitPushes(rec, 10));

    CameraWrapper::UpdateHandle(cam, false, false, false, 0, 1);
    EXPECT_FALSE(rec->enableRecordCamera.load());
    EXPECT_FALSE(rec->isRecording.load());

    CameraWrapper::Stop(cam);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
