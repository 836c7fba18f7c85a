// Live view on the hardware path end to end, on the scripted adapter layer with real X windows:
// files and RTSP streams decode into the adapter's surfaces and are drawn from them, a stream the
// adapter refuses falls back before connecting, a window change rebuilds the decoder, many
// cameras share the layer, and `zelmor watch --gpu` shows the Linux default's fall-back.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "live/AdapterManagement.h"
#include "live/DXVA2_Decoder.h"
#include "platform/FakeGpuPlatform.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;
using GlobalVedi::VediFunctions;

namespace {

class LiveGpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zt::HasDisplay()) GTEST_SKIP() << "the hardware path draws into a window";
        zt::UseTestSettings(tmp.path(), false);
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
        platform::UseGpuPlatform(&gpu);
        AdapterManagement::Forget();
        VediFunctions::UseGPU = true;
        GlobalProvider::IsSupportLPR = true;
        events.plateDetect = false;
    }
    void TearDown() override {
        CameraWrapper::Exit();
        platform::UseGpuPlatform(nullptr);
        AdapterManagement::Forget();
    }
    std::future<void> PlayAsync(int id, const std::string& url, uint64_t window) {
        return std::async(std::launch::async, [=] {
            CameraWrapper::Play(id, "cam" + std::to_string(id), url, false, false, false, true, window, 1);
        });
    }
    static bool Returns(std::future<void>& f, int seconds = 30) {
        return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }
    // Every drawn surface was one the layer made for a decoder.
    void ExpectDrawnFromDecoderSurfaces() {
        auto made = gpu.madeSurfaces();
        std::set<const platform::Surface9*> decoderSurfaces(made.begin(), made.end());
        for (const platform::Surface9* s : gpu.drawnSurfaces()) ASSERT_TRUE(decoderSurfaces.count(s));
    }
    void ExpectNothingLeft() {
        EXPECT_EQ(gpu.liveObjects(), 0);
        EXPECT_EQ(gpu.loadedLibraries(), 0);
        EXPECT_EQ(gpu.violations(), 0);
    }
    zt::TempDir tmp;
    zt::EventRecorder events;
    platform::FakeGpuPlatform gpu;
};

// A file's every frame is drawn by the adapter from its decoder's surfaces, none by the processor.
TEST_F(LiveGpu, AFilesFramesAreAllDrawnFromItsDecodersSurfaces) {
    zt::XWindow window(160, 120);
    const std::string file = zt::MakeVideo("libx264", 320, 240, 1.0);
    CameraWrapper::Play(50, "cam50", file, false, false, false, true, window.id(), 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 50), 1);
    EXPECT_NE(zt::ReadLog().find("camera cam50 connected, size = 320x240, gpu = 1"), std::string::npos);
    // 1 s at 25 frames a second, the last ones taken out of the decoder when the file ends.
    EXPECT_EQ(gpu.drawnSurfaces().size(), 25u);
    EXPECT_EQ(gpu.presents(), 25);
    ExpectDrawnFromDecoderSurfaces();
    ExpectNothingLeft();
    // The layer draws nothing itself: had the processor drawn a frame, the test pictures would show.
    std::vector<uint32_t> rgb;
    ASSERT_TRUE(window.region(0, 0, 160, 120, rgb));
    EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [&](uint32_t c) { return c == rgb.front(); }));
}

TEST_F(LiveGpu, RtspH264AndHevcDecodeOnTheAdapter) {
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    zt::XWindow w1(160, 120), w2(160, 120);
    auto a = PlayAsync(51, server.url("/h264"), w1.id());
    auto b = PlayAsync(52, server.url("/hevc"), w2.id());
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 51, 1, 20000));
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 52, 1, 20000));
    ASSERT_TRUE(zt::WaitUntil([&] { return gpu.presents() > 20; }, 20000));
    server.shutdown();
    ASSERT_TRUE(Returns(a, 20));
    ASSERT_TRUE(Returns(b, 20));
    const std::string log = zt::ReadLog();
    EXPECT_NE(log.find("camera cam51 connected, size = 320x240, gpu = 1"), std::string::npos);
    EXPECT_NE(log.find("camera cam52 connected, size = 320x240, gpu = 1"), std::string::npos);
    ExpectDrawnFromDecoderSurfaces();
    ExpectNothingLeft();
}

// High 10 is beyond the adapter: refused before connecting, and the next play is on the processor.
TEST_F(LiveGpu, AHigh10StreamFallsBackWithoutConnecting) {
    zt::XWindow window(160, 120);
    const std::string file = zt::MakeVideo("libx264", 320, 240, 1.0, "testsrc2", "mp4", "-pix_fmt yuv420p10le");
    ASSERT_FALSE(file.empty());
    CameraWrapper::Play(53, "cam53", file, false, false, false, true, window.id(), 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 53), 0);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 53), 1);
    EXPECT_NE(zt::ReadLog().find("Chuyen qua dung CPU cho camera cam53"), std::string::npos);
    ExpectNothingLeft();
    CameraWrapper::Play(53, "cam53", file, false, false, false, true, window.id(), 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 53), 1);
    EXPECT_NE(zt::ReadLog().find("camera cam53 connected, size = 320x240, gpu = 0"), std::string::npos);
}

// A new window mid-stream: the decoder is built again for it, and nothing touches the old one.
TEST_F(LiveGpu, AWindowChangeRebuildsTheDecoder) {
    zt::XWindow first(160, 120), second(160, 120);
    const std::string file = zt::MakeVideo("libx264", 320, 240, 20.0);
    auto f = PlayAsync(54, file, first.id());
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 54, 1, 20000));
    ASSERT_TRUE(zt::WaitUntil([&] { return gpu.presents() > 3; }, 20000));
    CameraWrapper::UpdateHandle(54, false, false, true, second.id(), 1);
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 54, 2, 20000));
    const int presents = gpu.presents();
    ASSERT_TRUE(zt::WaitUntil([&] { return gpu.presents() > presents + 3; }, 20000));
    EXPECT_EQ(gpu.count("CreateDevice"), 2);
    EXPECT_EQ(gpu.lastDevice().parameters.deviceWindow, reinterpret_cast<void*>(second.id()));
    CameraWrapper::Stop(54);
    ASSERT_TRUE(Returns(f, 10));
    ExpectDrawnFromDecoderSurfaces();
    ExpectNothingLeft();
}

// Keeps a reference to every frame the adapter draws, as a renderer that presents later would,
// until it goes.
class HeldFrames {
public:
    HeldFrames() { DXVA2_Decoder::hardwareFrameDrawn = &Hold; }
    ~HeldFrames() {
        DXVA2_Decoder::hardwareFrameDrawn = nullptr;
        release();
    }
    static size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    static void release() {
        std::lock_guard<std::mutex> g(lock);
        for (AVFrame*& f : frames) av_frame_free(&f);
        frames.clear();
    }

private:
    static void Hold(const AVFrame* f) {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back(av_frame_clone(f));
    }
    static inline std::mutex lock;
    static inline std::vector<AVFrame*> frames;
};

// The frames drawn are all kept, so the decoder runs out of surfaces: its play ends, and the
// camera goes to the processor, where the next play decodes.
TEST_F(LiveGpu, ADecoderWhoseSurfacesAreAllHeldEndsItsPlayAndTheNextIsOnTheProcessor) {
    zt::XWindow window(160, 120);
    const std::string file = zt::MakeVideo("libx264", 320, 240, 2.0);  // 50 pictures
    HeldFrames held;
    CameraWrapper::Play(55, "cam55", file, false, false, false, true, window.id(), 1);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 55), 1);
    std::string log = zt::ReadLog();
    EXPECT_NE(log.find("camera cam55 connected, size = 320x240, gpu = 1"), std::string::npos);
    EXPECT_NE(log.find("Chuyen qua dung CPU cho camera cam55"), std::string::npos) << log;
    const size_t surfaces = gpu.lastSurfaces().backBuffers + 1;
    EXPECT_GT(held.size(), 0u);
    EXPECT_LE(held.size(), surfaces);
    EXPECT_EQ(static_cast<size_t>(gpu.presents()), held.size());
    // The decoder went with its frames still held: its surfaces went with it all the same, and the
    // frames released since touch none of them.
    EXPECT_EQ(gpu.liveObjects(), 0);
    held.release();
    ExpectDrawnFromDecoderSurfaces();
    ExpectNothingLeft();

    const int presents = gpu.presents();
    const int devices = gpu.count("CreateDevice");
    CameraWrapper::Play(55, "cam55", file, false, false, false, true, window.id(), 1);
    log = zt::ReadLog();
    EXPECT_NE(log.find("camera cam55 connected, size = 320x240, gpu = 0"), std::string::npos) << log;
    EXPECT_EQ(gpu.presents(), presents);
    EXPECT_EQ(gpu.count("CreateDevice"), devices);
    EXPECT_EQ(held.size(), 0u);
}

// The adapter's decoder refuses a picture. Before the stream's first frame the camera goes to the
// processor; later, the failure ends the play and the next one tries the adapter again.
struct DecodeFailureCase {
    const char* name;
    const char* call;
    std::vector<platform::HRESULT> results;  // the call's first answers, then success
    bool toProcessor;
};

class LiveGpuDecodeFailure : public LiveGpu, public ::testing::WithParamInterface<DecodeFailureCase> {};

TEST_P(LiveGpuDecodeFailure, EndsThePlayAndBeforeTheFirstFrameMovesTheCameraToTheProcessor) {
    const DecodeFailureCase& c = GetParam();
    zt::XWindow window(160, 120);
    const std::string file = zt::MakeVideo("libx264", 320, 240, 1.0);
    gpu.QueueResults(c.call, c.results);
    CameraWrapper::Play(56, "cam56", file, false, false, false, true, window.id(), 1);
    // The loop had started (and said so) before the picture was refused.
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 56), 1);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 56), 1);
    std::string log = zt::ReadLog();
    EXPECT_NE(log.find("camera cam56 connected, size = 320x240, gpu = 1"), std::string::npos);
    EXPECT_EQ(log.find("Chuyen qua dung CPU cho camera cam56") != std::string::npos, c.toProcessor) << log;
    if (c.toProcessor) EXPECT_EQ(gpu.presents(), 0);
    else EXPECT_GT(gpu.presents(), 0);
    EXPECT_LT(gpu.presents(), 25);  // the play ended at the refused picture
    ExpectNothingLeft();

    const int presents = gpu.presents();
    CameraWrapper::Play(56, "cam56", file, false, false, false, true, window.id(), 1);
    log = zt::ReadLog();
    auto plays = [&](const char* gpuFlag) {
        const std::string line = std::string("camera cam56 connected, size = 320x240, gpu = ") + gpuFlag;
        int n = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(plays("1"), c.toProcessor ? 1 : 2) << log;
    EXPECT_EQ(plays("0"), c.toProcessor ? 1 : 0) << log;
    EXPECT_EQ(gpu.presents(), c.toProcessor ? presents : presents + 25);
    ExpectNothingLeft();
}

const platform::HRESULT kOk = platform::kS_OK;
INSTANTIATE_TEST_SUITE_P(
    Points, LiveGpuDecodeFailure,
    ::testing::Values(DecodeFailureCase{"BeginFrameFailsAtTheFirstPicture", "BeginFrame", {platform::kE_FAIL}, true},
                      DecodeFailureCase{"EndFrameLosesTheDeviceAtTheFirstPicture", "EndFrame",
                                        {platform::kD3DERR_DEVICELOST}, true},
                      DecodeFailureCase{"BeginFrameFailsAfterFramesWereDrawn", "BeginFrame",
                                        {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, platform::kE_FAIL}, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Eight cameras decode and draw through the one layer at once.
TEST_F(LiveGpu, EightCamerasShareTheLayer) {
    const std::string file = zt::MakeVideo("libx264", 320, 240, 2.0);
    std::vector<std::unique_ptr<zt::XWindow>> windows;
    std::vector<std::future<void>> plays;
    for (int i = 0; i < 8; ++i) {
        windows.push_back(std::make_unique<zt::XWindow>(80, 60));
        plays.push_back(PlayAsync(60 + i, file, windows.back()->id()));
    }
    for (auto& p : plays) ASSERT_TRUE(Returns(p, 60));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(events.count(CAMERA_CONNECTED, 60 + i), 1) << i;
    EXPECT_EQ(gpu.presents(), 8 * 50);  // every frame, the decoder drained at each file's end
    ExpectDrawnFromDecoderSurfaces();
    ExpectNothingLeft();
}

// The Linux default refuses the hardware: watch plays the camera once more, on the processor.
TEST(WatchGpu, TheDefaultLayerFallsBackOnceAndThenPlays) {
    zt::TempDir tmp;
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    const std::string file = zt::MakeVideo("libx264", 320, 240, 1.0);
    const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
    ASSERT_EQ(zt::Run("ZELMOR_BASE_DIR=" + tmp.path() + " " + bin + "/zelmor watch --gpu " + file + " >" + out + " 2>" + err), 0)
        << zt::ReadText(err);
    const std::string text = zt::ReadText(err), events = zt::ReadText(out);
    const std::string plays = "watch: camera 0 plays";
    const size_t first = text.find(plays);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(plays, first + 1), std::string::npos) << text;
    size_t connected = 0;
    for (size_t p = events.find("CAMERA_CONNECTED"); p != std::string::npos; p = events.find("CAMERA_CONNECTED", p + 1)) ++connected;
    EXPECT_EQ(connected, 1u) << events;
}

}  // namespace
