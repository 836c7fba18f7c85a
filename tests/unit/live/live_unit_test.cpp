// Decisions and records of the live pipeline, without streams.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <set>
#include <thread>

#include "base/GlobalProvider.h"
#include "live/AdapterManagement.h"
#include "live/Camera.h"
#include "live/DecoderStreamInfo.h"
#include "live/Player.h"
#include "live/StreamOptions.h"
#include "live/StreamRecords.h"
#include "platform/FakeGpuPlatform.h"
#include "platform/Platform.h"
#include "platform/Window.h"
#include "support/LiveSupport.h"

namespace {

// Checks the live pipeline's decisions with tables of inputs and expected results, and its records
// by calling them directly and reading back their state. Tests that depend on time or on graphics
// adapters put a manual clock or a fake GPU platform in place of the process-wide one. They must
// take it out again before it is destroyed, because it lives in the test or its fixture. The
// window test talks to a real display and skips itself where there is none.
struct DecisionRow {
    const char* name;
    GpuDecisionInput in;
    bool hardware;
};

GpuDecisionInput Base() { return GpuDecisionInput{}; }
// Applies one change to the defaults, so a row of the table names just the fields that matter to
// it. A changed default therefore shifts the meaning of many rows at once.
GpuDecisionInput With(std::function<void(GpuDecisionInput&)> f) {
    GpuDecisionInput g = Base();
    f(g);
    return g;
}

TEST(GpuDecision, Table) {
    // The rows fix the order of precedence. ForceGPU overrides a VA index (3 alone gives false, 3
    // with forceGPU gives true), but it loses to isForceCPU and to plate detection. The analytics
    // flag by itself changes nothing: it takes at least one shape to move decoding off the
    // hardware.
    const DecisionRow rows[] = {
        {"no UseGPU", With([](auto& g) { g.useGPU = false; }), false},
        {"defaults, no VA index", Base(), true},
        {"VA index 3 with LPR", With([](auto& g) { g.vaIndex = 3; }), false},
        {"VA index 3 without LPR", With([](auto& g) { g.vaIndex = 3; g.isSupportLPR = false; }), true},
        {"VA index 3 with ForceGPU", With([](auto& g) { g.vaIndex = 3; g.forceGPU = true; }), true},
        {"forced to the processor", With([](auto& g) { g.isForceCPU = true; }), false},
        {"forced CPU beats ForceGPU", With([](auto& g) { g.isForceCPU = true; g.forceGPU = true; }), false},
        {"analytics shapes", With([](auto& g) { g.isSupportImageProcessing = true; g.imageProcessingShapes = 1; }), false},
        {"analytics on, no shapes", With([](auto& g) { g.isSupportImageProcessing = true; }), true},
        {"audio", With([](auto& g) { g.isEnableAudio = true; }), false},
        {"VP9", With([](auto& g) { g.isVP9 = true; }), false},
        {"plate detection", With([](auto& g) { g.enableDetectPlate = true; }), false},
        {"ForceGPU with detection", With([](auto& g) { g.forceGPU = true; g.vaIndex = 2; g.enableDetectPlate = true; }), false},
    };
    for (const auto& r : rows) EXPECT_EQ(DecideUseGPU(r.in), r.hardware) << r.name;
}

TEST(VAProcessingRect, Table) {
    // A shape's first four numbers are percentages of the frame: 10, 20, 50, 50 on 1920 x 1080
    // gives x 192, y 216, width 960, height 540. A shape that runs over the edge is cut one pixel
    // short of it: x is 1152, so the width becomes 1919 - 1152 = 767 instead of 960.
    struct Row {
        std::optional<live::VAShapeRect> shape;
        int w, h, top;
        VAProcessingRect want;
    } rows[] = {
        {live::VAShapeRect{10, 20, 50, 50, 10, 10}, 1920, 1080, 100, {192, 216, 960, 540}},
        {live::VAShapeRect{60, 0, 50, 100, 10, 10}, 1920, 1080, 100, {1152, 0, 767, 1079}},
        {std::nullopt, 1280, 720, 100, {0, 100, 1280, 620}},
        {live::VAShapeRect{10, 10, 10, 10, 0, 5}, 1280, 720, 100, {0, 100, 1280, 620}},     // shape of size 0
        {live::VAShapeRect{100, 0, 10, 10, 10, 10}, 1280, 720, 100, {0, 100, 1280, 620}},   // starts at the edge
        {std::nullopt, 640, 80, 100, {0, 0, 640, 80}},                                        // margin below the frame
    };
    // Without a usable shape the result is the frame below the top margin, 720 - 100 = 620 rows. A
    // margin of 100 on a frame 80 high would leave nothing, so there the whole frame is expected.
    for (const auto& r : rows) {
        VAProcessingRect got = ComputeVAProcessingRect(r.shape, r.w, r.h, r.top);
        EXPECT_EQ(got.x, r.want.x);
        EXPECT_EQ(got.y, r.want.y);
        EXPECT_EQ(got.width, r.want.width);
        EXPECT_EQ(got.height, r.want.height);
    }
}

TEST(StreamOptions, WhitelistPerAddressKind) {
    struct Row {
        const char* address;
        bool isFile;
        live::AddressKind kind;
        const char* whitelist;
    } rows[] = {
        {"rtsp://u:p@10.0.0.1/s", false, live::AddressKind::Rtsp, "rtsp,rtp,tcp,udp,tls"},
        {"http://cam/x.ts", false, live::AddressKind::Http, "http,https,tcp,tls"},
        {"https://cam/x.ts", false, live::AddressKind::Https, "http,https,tcp,tls"},
        {"/tmp/a.mp4", true, live::AddressKind::File, "file"},
        {"concat:/etc/passwd|/tmp/a.mp4", true, live::AddressKind::File, "file"},
        {"udp://0.0.0.0:1234", true, live::AddressKind::File, "file"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(live::KindOfAddress(r.address, r.isFile), r.kind) << r.address;
        auto opts = live::StreamOptionsFor(r.kind, false);
        // Stays empty when the options hold no whitelist. No row expects an empty one, so a
        // missing option fails the test too.
        std::string wl;
        for (auto& [k, v] : opts)
            if (k == "protocol_whitelist") wl = v;
        EXPECT_EQ(wl, r.whitelist) << r.address;
    }
}

TEST(StreamOptions, HttpsChecksCertificatesUnlessSelfSignedAllowed) {
    // Gives an empty string for an absent key, so the comparisons with "" below check that an
    // option is not set for that kind of address.
    auto find = [](const std::vector<std::pair<std::string, std::string>>& o, const std::string& key) {
        for (auto& [k, v] : o)
            if (k == key) return v;
        return std::string();
    };
    auto strict = live::StreamOptionsFor(live::AddressKind::Https, false);
    EXPECT_EQ(find(strict, "tls_verify"), "1");
    EXPECT_EQ(find(strict, "ca_file"), live::kSystemCaFile);
    auto relaxed = live::StreamOptionsFor(live::AddressKind::Https, true);
    EXPECT_EQ(find(relaxed, "tls_verify"), "0");
    EXPECT_EQ(find(live::StreamOptionsFor(live::AddressKind::Http, false), "tls_verify"), "");
    // FFmpeg counts this timeout in microseconds, so the value is 10 seconds.
    EXPECT_EQ(find(strict, "timeout"), "10000000");
    EXPECT_EQ(find(strict, "stimeout"), "");
}

TEST(Interrupt, FiveSecondsAfterTheReadStartOrAtStop) {
    // Starts 0x1000 = 4096 ms before the 32-bit tick wraps. The advance of 5000 already crosses
    // that point and leaves the tick at 904, so the callback must take the elapsed time as an
    // unsigned 32-bit difference: 904 - 0xFFFFF000 is 5000 again, while a plain comparison of the
    // two ticks would go wrong.
    platform::ManualClock clock(0xFFFFF000ULL);
    platform::UseManualClock(&clock);
    std::atomic<bool> running{true};
    InputInterrupt in;
    in.running = &running;
    // FFmpeg goes on with a blocking call while the callback returns 0 and gives it up on any
    // other value. A missing context therefore means no interruption.
    EXPECT_EQ(FFInterruptCallback(nullptr), 0);
    EXPECT_EQ(FFInterruptCallback(&in), 0);  // tick 0: no limit
    in.readStartTick = platform::GetTickCount();
    clock.advance(5000);
    EXPECT_EQ(FFInterruptCallback(&in), 0);
    clock.advance(1);  // wraps around the 32-bit tick
    EXPECT_EQ(FFInterruptCallback(&in), 1);
    // A new start tick opens a new period of five seconds, so the read before it has no influence.
    // The stop flag below works without waiting for that period to end.
    in.readStartTick = platform::GetTickCount();
    EXPECT_EQ(FFInterruptCallback(&in), 0);
    running = false;
    EXPECT_EQ(FFInterruptCallback(&in), 1);
    // The clock is a local variable, so it must be uninstalled before the test returns. The checks
    // above are EXPECT and not ASSERT, which lets this line run even after a failure.
    platform::UseManualClock(nullptr);
}

// The caller owns the result and frees it with avcodec_parameters_free, which frees the extradata
// as well. That is why the extradata has to come from FFmpeg's own allocator.
AVCodecParameters* H264Params(int w, int h) {
    AVCodecParameters* p = avcodec_parameters_alloc();
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = AV_CODEC_ID_H264;
    p->width = w;
    p->height = h;
    // FFmpeg wants zeroed padding behind the extradata that extradata_size does not count. The 42
    // written below is a mark by which a copy can be recognised.
    p->extradata = static_cast<uint8_t*>(av_mallocz(8 + AV_INPUT_BUFFER_PADDING_SIZE));
    p->extradata_size = 8;
    p->extradata[0] = 42;
    return p;
}

TEST(RTSPStreamInfo, VersionsAndCopies) {
    AVCodecParameters* a = H264Params(640, 360);
    AVCodecParameters* b = H264Params(320, 240);
    RTSPStreamInfo r;
    r.UpdateAVCodecParameters(a, 1);
    EXPECT_EQ(r.streamID, 1u);
    EXPECT_EQ(r.width, 640);
    r.UpdateAVCodecParameters(b, 1);  // same version: unchanged
    EXPECT_EQ(r.width, 640);
    // Destroying sets the version back to 0 but keeps the codec id. With the version gone, version
    // 1 is accepted a second time below and brings in the new width of 320.
    r.DestroyAVCodecParameters();
    EXPECT_EQ(r.streamID, 0u);
    EXPECT_EQ(r.codecParameters, nullptr);
    EXPECT_EQ(r.codecID, AV_CODEC_ID_H264);
    r.UpdateAVCodecParameters(b, 1);
    EXPECT_EQ(r.width, 320);

    RTSPStreamInfo empty, dst;
    empty.CopyTo(&dst);
    EXPECT_EQ(dst.streamID, 0u);
    r.CopyTo(&dst);
    ASSERT_NE(dst.codecParameters, nullptr);
    EXPECT_EQ(dst.streamID, 1u);
    EXPECT_EQ(dst.width, 320);
    // Different pointers with the same first byte show a deep copy, so either record can free its
    // own extradata without harming the other.
    EXPECT_NE(dst.codecParameters->extradata, r.codecParameters->extradata);
    EXPECT_EQ(dst.codecParameters->extradata[0], 42);
    // The record took no ownership of the parameters passed to it, so the test still frees both.
    avcodec_parameters_free(&a);
    avcodec_parameters_free(&b);
}

TEST(DecoderStreamInfo, BuildsOncePerWindowAndFailsWithoutParameters) {
    DecoderStreamInfo d;
    d.isUseGPU = false;
    d.videoStreamInfo = std::make_unique<RTSPStreamInfo>();
    d.audioStreamInfo = std::make_unique<RTSPStreamInfo>();
    ChannelHandle none;
    EXPECT_EQ(d.UpdateDecoder(d.videoStreamInfo.get(), none), DECODER_FAIL);  // empty record
    AVCodecParameters* p = H264Params(320, 240);
    // The made-up bytes are no H.264 parameter sets, so they are removed. The H.264 decoder opens
    // without extradata and can take its parameter sets from the stream. Pointer and size must be
    // cleared together.
    av_freep(&p->extradata);
    p->extradata_size = 0;
    d.videoStreamInfo->UpdateAVCodecParameters(p, 1);
    EXPECT_EQ(d.UpdateDecoder(d.videoStreamInfo.get(), none), DECODER_OK);
    EXPECT_TRUE(d.IsDecoderInit());
    EXPECT_EQ(d.UpdateDecoder(d.videoStreamInfo.get(), none), DECODER_OK);
    EXPECT_EQ(d.ReInitDecoder(d.videoStreamInfo.get(), none, false), DECODER_OK);
    // No decoder exists for this codec id, so the forced rebuild has to fail. The working decoder
    // is not kept as a fallback: afterwards IsDecoderInit is false.
    d.videoStreamInfo->codecID = AV_CODEC_ID_NONE;
    EXPECT_EQ(d.ReInitDecoder(d.videoStreamInfo.get(), none, true), DECODER_FAIL);
    EXPECT_FALSE(d.IsDecoderInit());
    d.DestroyRTSPStreamInfo();
    // The second call meets records that are already null and must do nothing.
    d.DestroyRTSPStreamInfo();
    EXPECT_EQ(d.videoStreamInfo, nullptr);
    EXPECT_EQ(d.audioStreamInfo, nullptr);
    avcodec_parameters_free(&p);
}

// Gives each test a temporary folder for its log and a fake GPU platform. The tests count log
// lines, so a log shared between them would spoil the counts.
class Adapters : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetBaseFolder(tmp.path());
        GlobalVedi::VediFunctions::ResetLogPath();
        platform::UseGpuPlatform(&gpu);
        // The adapter list is cached across calls in static state. It is forgotten before and
        // after a test, or a lookup could answer from the monitors of another one.
        AdapterManagement::Forget();
    }
    void TearDown() override {
        platform::UseGpuPlatform(nullptr);
        AdapterManagement::Forget();
    }
    static int Count(const std::string& text) {
        std::string log = zt::ReadLog();
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
    zt::TempDir tmp;
    platform::FakeGpuPlatform gpu;
};

TEST_F(Adapters, LookupByMonitor) {
    // The outer list holds the adapters, the inner ones their monitors: adapter 0 has 11 and 12,
    // adapter 1 has 13. An unknown monitor such as 99 falls back to adapter 0, not to -1.
    gpu.SetAdapters({{{11, 12}}, {{13}}});
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(13), 1);
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(12), 0);
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(99), 0);
    for (int i = 0; i < 3; ++i) AdapterManagement::FindAdapterIndex(11);
    // Six lookups cost one enumeration, and the monitor count is logged once.
    EXPECT_EQ(gpu.enumerations(), 1);
    EXPECT_EQ(Count("Found 3 Monitor"), 1);
}

// A failed or empty enumeration is not cached. Both lookups try again and log again, hence the
// counts of 2, and no call to Forget is needed between the two halves.
TEST_F(Adapters, NoFactoryOrNoAdapterGivesMinusOneAtEveryLookup) {
    gpu.SetFactoryFails(true);
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(1), -1);
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(1), -1);
    EXPECT_EQ(Count("CreateDXGIFactory return null"), 2);
    gpu.SetFactoryFails(false);
    gpu.SetAdapters({});
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(1), -1);
    EXPECT_EQ(AdapterManagement::FindAdapterIndex(1), -1);
    EXPECT_EQ(Count("Found 0 Monitor"), 2);
}

TEST_F(Adapters, WindowOnNoMonitorGivesMinusOne) {
    ChannelHandle h(reinterpret_cast<void*>(0x400001), 0, 0);
    // Monitor 0 stands for no monitor and gives -1, unlike a monitor that is merely unknown to the
    // adapters.
    gpu.SetWindowMonitor(0);
    EXPECT_EQ(h.GetAdapterIndexFromHandle(), -1);
    gpu.SetWindowMonitor(77);  // a monitor no adapter lists
    EXPECT_EQ(h.GetAdapterIndexFromHandle(), 0);
}

TEST(DecoderRegistry, AddRemoveAndUniqueIds) {
    DecoderVedi::AddDecoder(5);
    // Ids are kept as a set, not counted: one removal undoes both additions. Removing 6, which was
    // not added, has no effect.
    DecoderVedi::AddDecoder(5);
    EXPECT_TRUE(DecoderVedi::IsDecoderExist(5));
    DecoderVedi::RemoveDecoder(5);
    DecoderVedi::RemoveDecoder(6);
    EXPECT_FALSE(DecoderVedi::IsDecoderExist(5));
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<uint64_t> ids;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Taken outside the lock on purpose of the check, since the mutex guards just the
                // set. Two threads given the same id would leave fewer than 8 x 1000 = 8000
                // entries.
                uint64_t id = GetNewDecoderID();
                std::lock_guard<std::mutex> g(m);
                ids.insert(id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 8000u);
    // The ids come from a process-wide counter, so this holds only while nothing that ran earlier
    // in the same process has taken an id.
    EXPECT_EQ(*ids.begin(), 1u);
}

TEST(LockManager, Operations) {
    void* slot = nullptr;
    // The operation codes follow FFmpeg's lock manager: 0 creates, 1 obtains, 2 releases, 3
    // destroys. Success is 0. Destroying also clears the slot, and an unknown code returns 1.
    EXPECT_EQ(Camera::lockmgr(&slot, 0), 0);
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(Camera::lockmgr(&slot, 1), 0);
    EXPECT_EQ(Camera::lockmgr(&slot, 2), 0);
    EXPECT_EQ(Camera::lockmgr(&slot, 3), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(Camera::lockmgr(&slot, 4), 1);
    EXPECT_EQ(Camera::lockmgr(&slot, -1), 1);
}

TEST(HealthChecks, WithTheTestClock) {
    platform::ManualClock clock;
    platform::UseManualClock(&clock);
    Player p;
    EXPECT_TRUE(p.update_is_render(true));
    EXPECT_FALSE(p.is_camera_hangs());
    p.isStreaming = true;
    p.decoderStreamInfo.isRenderFrame = true;
    p.lastFrameTick = platform::GetTickCount64();
    // The limit is inclusive: a frame 15000 ms old still counts as alive, and one more millisecond
    // turns both answers around.
    clock.advance(15000);
    EXPECT_TRUE(p.update_is_render(true));
    EXPECT_FALSE(p.is_camera_hangs());
    clock.advance(1);
    EXPECT_FALSE(p.update_is_render(true));
    EXPECT_TRUE(p.is_camera_hangs());
    // Without streaming the age of the last frame no longer counts. By the end it is about 25
    // seconds old, yet the answer is true once no play start is pending and the request count is
    // back to 1.
    p.isStreaming = false;
    p.playStartTick = platform::GetTickCount64();
    clock.advance(10001);
    EXPECT_FALSE(p.update_is_render(true));  // play began more than 10 s ago and has not started
    p.playStartTick = 0;
    p.playRequestCount = 2;
    EXPECT_FALSE(p.update_is_render(true));
    p.playRequestCount = 1;
    EXPECT_TRUE(p.update_is_render(true));
    EXPECT_FALSE(p.is_wait_detecting(true));
    platform::UseManualClock(nullptr);
}

TEST(Windows, IdsThatNameNoWindowAreRefused) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    std::string windowError;
    ASSERT_TRUE(platform::InitWindowSystem(windowError)) << windowError;
    // X window ids have 32 bits, so the last value must be refused as a whole and not cut down to
    // its lower half.
    for (uintptr_t id : {uintptr_t(0), uintptr_t(0x1234), uintptr_t(0x1234567), uintptr_t(0x7FFFFFFF),
                         uintptr_t(0xFFFFFFFFFFull)}) {
        EXPECT_FALSE(platform::IsWindow(reinterpret_cast<void*>(id))) << id;
        int w = 0, h = 0;
        EXPECT_FALSE(platform::GetClientSize(reinterpret_cast<void*>(id), w, h));
        EXPECT_EQ(platform::MonitorFromWindow(reinterpret_cast<void*>(id)), 0u);
    }
    zt::XWindow window(200, 100);
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(window.id()));
    EXPECT_TRUE(platform::IsWindow(handle));
    int w = 0, h = 0;
    EXPECT_TRUE(platform::GetClientSize(handle, w, h));
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    EXPECT_NE(platform::MonitorFromWindow(handle), 0u);
}

}  // namespace
