// Motion clips of a live camera through the client operations: a camera of the local RTSP server
// plays with continuous recording and motion recording on, and the client cuts the last seconds
// into a file, forming the two moments with the library's tick counter as a client does.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "analytics/VASetting.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "live/Camera.h"
#include "live/Player.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

// The clip's video packets and whether it starts with a key frame; -1 when it cannot be read.
int ClipPackets(const std::string& path, bool& firstKey) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return -1;
    int n = 0;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
        if (n == 0) firstKey = (p->flags & AV_PKT_FLAG_KEY) != 0;
        ++n;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return n;
}

TEST(MotionClipLive, RtspCameraClipOfTheLastSecondsDecodesWhole) {
    zt::TempDir tmp;
    zt::UseTestSettings(tmp.path(), false);
    GlobalProvider::IsSupportRecord = true;
    ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    zt::EventRecorder events;
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    const int cam = 26;
    VASetting s;
    s.EnableMotionRecord = true;
    GlobalProvider::cameraProvider->SetVASetting(cam, s);

    auto play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(cam, "clip26", server.url("/h264"), true, false, false, false, 0, 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    Player* player = camera->player(cam);
    ASSERT_NE(player, nullptr);
    RecordCamera* rec = player->recordCamera.get();
    ASSERT_TRUE(rec->enableMotionRecord.load());
    // More than six seconds of the live stream in the ring (it has not come round yet: slot 0
    // holds its oldest packet).
    ASSERT_TRUE(zt::WaitUntil([&] { return rec->slot(0).isValid && platform::GetTickCount64() > rec->slot(0).tick + 6500; }, 30000));

    const uint64_t now = platform::GetTickCount64();
    const std::string path = tmp.file("clip.mp4");
    EXPECT_TRUE(CameraWrapper::MotionRecord(cam, path, now - 6000, now - 1000)) << zt::ReadLog();
    bool firstKey = false;
    const int packets = ClipPackets(path, firstKey);
    // The five seconds are on the clock of the ring: the packets that arrived in them (a live
    // stream's packets come as the network brings them), less what comes before the first key
    // frame (one every 25 pictures).
    int arrived = 0;
    for (int i = 0; i < rec->state().ringSize; ++i) {
        const RecordCamera::SlotView v = rec->slot(i);
        if (v.isValid && !v.isAudio && v.tick > now - 6000 && v.tick <= now - 1000) ++arrived;
    }
    EXPECT_LE(packets, arrived + 1);
    EXPECT_GE(packets, arrived - 25 - 1);
    EXPECT_GT(arrived, 2 * 25);  // the stream did play through the span
    EXPECT_TRUE(firstKey);
    EXPECT_EQ(zt::Run("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null - 2>'" + tmp.file("err.txt") + "'"), 0);
    EXPECT_EQ(zt::ReadText(tmp.file("err.txt")), "");

    // Unknown cameras and a slot without a player.
    EXPECT_FALSE(CameraWrapper::MotionRecord(100, tmp.file("a.mp4"), now - 6000, now - 1000));
    EXPECT_FALSE(CameraWrapper::MotionRecord(-1, tmp.file("b.mp4"), now - 6000, now - 1000));
    EXPECT_EQ(camera->player(cam + 1), nullptr);
    EXPECT_FALSE(CameraWrapper::MotionRecord(cam + 1, tmp.file("c.mp4"), now - 6000, now - 1000));
    for (const char* f : {"a.mp4", "b.mp4", "c.mp4"}) EXPECT_FALSE(std::filesystem::exists(tmp.file(f)));

    CameraWrapper::Stop(cam);
    play.wait();
    CameraWrapper::Exit();
}

}  // namespace
