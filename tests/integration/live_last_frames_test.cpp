// A file's last frames: the decoder holds a few frames back while it decodes ahead; at the end of
// the file they are drawn and handed to plate recognition like every other frame.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "alpr/SimpleLPR_API.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "live/StoreAccess.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

// The video packets of the file, read with FFmpeg itself: one picture each.
int VideoPackets(const std::string& file) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, file.c_str(), nullptr, nullptr) < 0) return -1;
    int n = -1;
    if (avformat_find_stream_info(fc, nullptr) >= 0) {
        const int vs = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* p = av_packet_alloc();
        n = 0;
        while (vs >= 0 && av_read_frame(fc, p) >= 0) {
            n += p->stream_index == vs;
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&fc);
    return n;
}

struct Counts {
    long decoded = -1, drawn = -1, toPlates = -1;
};

// The counts of the player's line at the end of the camera's stream.
Counts EndOfStreamCounts(const std::string& log, const std::string& camera) {
    std::smatch m;
    Counts c;
    const std::regex line(camera + ": (\\d+) frames decoded, (\\d+) drawn, (\\d+) to plate recognition");
    if (std::regex_search(log, m, line)) {
        c.decoded = std::stol(m[1]);
        c.drawn = std::stol(m[2]);
        c.toPlates = std::stol(m[3]);
    }
    return c;
}

// The plates case plays a file of 2 frames a second: plate recognition asks for less time than
// that between two frames, so every frame is handed over but the second: a frame is handed on
// before the player waits for its due time, and the file clock's first frame is due at once, so
// the second comes too soon after it.
struct LastFramesCase {
    const char* name;
    const char* encoder;
    double seconds;
    const char* extra;  // more options of the ffmpeg command that makes the file
    bool window;
    bool plates;
};

class LastFrames : public ::testing::TestWithParam<LastFramesCase> {
protected:
    void TearDown() override { live::StoreAccess::SetOverrides(nullptr); }
    zt::TempDir tmp;
};

TEST_P(LastFrames, EveryFrameOfTheFileIsShownAndHandedOn) {
    const LastFramesCase& c = GetParam();
    std::unique_ptr<zt::XWindow> window;
    if (c.window) {
        if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
        window = std::make_unique<zt::XWindow>(160, 120);
        ASSERT_NE(window->id(), 0u);
    }
    const std::string file = zt::MakeVideo(c.encoder, 160, 120, c.seconds, "testsrc2", "mp4", c.extra);
    ASSERT_FALSE(file.empty());
    const int frames = VideoPackets(file);
    ASSERT_GT(frames, 0);

    const int cam = 7;
    zt::UseTestSettings(tmp.path(), c.plates);
    zt::EventRecorder events;
    events.plateDetect = c.plates;
    if (c.plates) {
        VASetting setting;
        setting.VAIndex = 0;
        setting.EnablePlateDetect = true;
        GlobalProvider::cameraProvider->SetVASetting(cam, setting);
        auto overrides = std::make_shared<live::StoreAccess::Overrides>();
        overrides->getVASetting = [cam](int id) -> std::optional<live::VASettingView> {
            live::VASettingView v;
            if (id == cam) v.VAIndex = 0;
            return v;
        };
        live::StoreAccess::SetOverrides(overrides);
    }
    if (!CameraWrapper::InitializeLib(c.plates, false)) {
        CameraWrapper::Exit();
        GTEST_SKIP() << "the plate engine could not be set up: " << simpleLPR->GetLastError();
    }
    CameraWrapper::Play(cam, "last", file, false, c.plates, false, c.window, window ? window->id() : 0, 1);
    const Counts got = EndOfStreamCounts(zt::ReadLog(), "last");
    CameraWrapper::Exit();

    EXPECT_EQ(got.decoded, frames);
    EXPECT_EQ(got.drawn, c.window ? frames : 0);
    EXPECT_EQ(got.toPlates, c.plates ? frames - 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, LastFrames,
                         ::testing::Values(LastFramesCase{"H264Drawn", "libx264", 1.0, "", true, false},
                                           LastFramesCase{"HevcDrawn", "libx265", 1.0, "", true, false},
                                           LastFramesCase{"H264ToPlates", "libx264", 5.0, "-r 2", false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
