// Continuous recording end to end: a file with video and audio plays through the client
// operations with recording on, the local minute changes (on a driven clock, so the test does not
// wait for a real minute), and the client writes the finished minute into a record file whose time
// range reads back the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "client/CameraWrapper.h"
#include "client/ClientObject.h"
#include "client/GlobalProvider.h"
#include "live/Camera.h"
#include "live/Player.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;
using GlobalVedi::VediFunctions;

namespace {

class RecordLive : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetBaseFolder(tmp.path());
        VediFunctions::ResetLogPath();
        VediFunctions::UseGPU = false;
        GlobalProvider::IsSupportLPR = false;
        GlobalProvider::IsSupportRecord = true;
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    }
    void TearDown() override {
        CameraWrapper::Exit();
        platform::UseManualClock(nullptr);
    }
    // An H.264 + AAC file of the given length, key frame every second. (The player plays such a file
    // without its sound until sound output exists, so only its video reaches the recorder.)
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
