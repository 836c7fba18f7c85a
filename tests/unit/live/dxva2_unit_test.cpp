// The hardware decoding path on the scripted adapter layer, with real pictures decoded by FFmpeg
// standing for the surfaces: the profile gate, every refused build step, the decoder modes, the
// configuration scores, the surface sizes, the allocator, the release of frames, the drawing
// sequence, the teardown and the read-back.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <memory>
#include <mutex>
#include <regex>

#include "base/GlobalProvider.h"
#include "live/AdapterManagement.h"
#include "live/DecoderStreamInfo.h"
#include "live/ffmpeg_dxva2.h"
#include "platform/FakeGpuPlatform.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

using platform::FakeGpuPlatform;
using platform::Guid;
using platform::GuidFromText;
using platform::HRESULT;

namespace {

// Held by Capture, RuntimeLog and SetUp whenever they touch g_runtime, so a message sent from
// another thread cannot disturb a read or the clearing.
std::mutex g_runtimeLock;
std::vector<std::string> g_runtime;
void Capture(const std::string& m) {
    std::lock_guard<std::mutex> g(g_runtimeLock);
    g_runtime.push_back(m);
}
// Joins the messages in the order they came, with a newline after each one. An empty result
// therefore means that nothing was logged, and the patterns below can end in a newline.
std::string RuntimeLog() {
    std::lock_guard<std::mutex> g(g_runtimeLock);
    std::string all;
    for (auto& m : g_runtime) all += m + "\n";
    return all;
}

// Guards g_sleeps. SetUp does not clear that list, so a test that reads it has to empty it first,
// as Dxva2Render does.
std::mutex g_sleepLock;
std::vector<uint32_t> g_sleeps;
void NoteSleep(uint32_t ms) {
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleeps.push_back(ms);
}

// The rows of Dxva2Mode tell how these are ranked: for H.264, kH264F wins over kH264E even when it
// is offered second, and for MPEG-2, kMpeg2 is asked about before kMpeg2and1.
const Guid kH264E = GuidFromText("1b81be68-a0c7-11d3-b984-00c04f2e73c5");
const Guid kH264F = GuidFromText("1b81be69-a0c7-11d3-b984-00c04f2e73c5");
const Guid kIntel = GuidFromText("604f8e68-4951-4c54-88fe-abd25c15b3d6");
const Guid kMpeg2 = GuidFromText("ee27417f-5e28-4e65-beea-1d26b508adc9");
const Guid kMpeg2and1 = GuidFromText("86695f12-340e-4f04-9fd3-9253dd327460");
// No real window stands behind this value. The tests only hand it on and compare it with what the
// device was given.
void* const kWindow = reinterpret_cast<void*>(0x400001);

// A file's video stream: its parameters and packets.
struct VideoPackets {
    // Any failure leaves par null and the list empty instead of throwing, so a test checks par
    // before it uses the packets.
    explicit VideoPackets(const std::string& path) {
        AVFormatContext* f = nullptr;
        if (path.empty() || avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(f, nullptr);
        // Negative when the file has no video stream; the file is still closed below in that case.
        int v = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v >= 0) {
            par = avcodec_parameters_alloc();
            avcodec_parameters_copy(par, f->streams[v]->codecpar);
            AVPacket* p = av_packet_alloc();
            while (av_read_frame(f, p) >= 0) {
                // The clone holds its own reference to the data, so the stored packets outlive
                // both the unref of p and the closing of the file.
                if (p->stream_index == v) packets.push_back(av_packet_clone(p));
                av_packet_unref(p);
            }
            av_packet_free(&p);
        }
        avformat_close_input(&f);
    }
    // The loop takes each pointer by reference because av_packet_free wants its address. A null
    // par is accepted by avcodec_parameters_free.
    ~VideoPackets() {
        for (AVPacket*& p : packets) av_packet_free(&p);
        avcodec_parameters_free(&par);
    }
    AVCodecParameters* par = nullptr;
    std::vector<AVPacket*> packets;
};

// The stream record of a main stream "cam1" asking for the hardware, with the parameters.
void HardwareStream(DecoderStreamInfo& d, const AVCodecParameters* par) {
    d.isMainStream = true;
    d.isUseGPU = true;
    std::snprintf(d.camName, sizeof d.camName, "cam1");
    d.videoStreamInfo = std::make_unique<RTSPStreamInfo>();
    d.videoStreamInfo->UpdateAVCodecParameters(par, 1);
    // Called before the build, and again at the end of the tests that build through UpdateDecoder,
    // so that one test's adapters are not carried into the next.
    AdapterManagement::Forget();
}

// A test makes a context with Context and Init, or with Open for real pictures, then works on the
// state that dxva2_init leaves in ist. The scripted layer gpu counts objects, references,
// libraries and calls, and can be told to fail a call by name. Both are members, so each test
// starts with fresh counts and no scripted failure. There is one ctx at a time: setting up another
// without freeing the first would lose it.
class Dxva2 : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UseGpuPlatform(&gpu);
        GlobalVedi::VediFunctions::runtimeSink = Capture;
        std::lock_guard<std::mutex> g(g_runtimeLock);
        g_runtime.clear();
    }
    void TearDown() override {
        // The release has to happen while the scripted layer is still installed and before the
        // context is freed. Many tests have already called dxva2_uninit, or had their build
        // refused, so it must bear being called on a context with nothing left to release.
        if (ctx) {
            dxva2_uninit(ctx);
            avcodec_free_context(&ctx);
        }
        platform::UseGpuPlatform(nullptr);
        GlobalVedi::VediFunctions::runtimeSink = nullptr;
        // A static flag that one test sets and leaves set; without this, later tests would release
        // their frames as if the process were ending.
        DecoderVedi::isAppExited = false;
        platform::SetSleepObserver(nullptr);
    }
    // A decoding context of the codec as Init makes it for the hardware (not opened).
    void Context(AVCodecID codec, int width = 1920, int height = 1080, int profile = FF_PROFILE_UNKNOWN) {
        ctx = avcodec_alloc_context3(avcodec_find_decoder(codec));
        ctx->codec_id = codec;
        // Only the coded size is set, not width and height, so the surface sizes checked in
        // Dxva2Size follow from these two fields.
        ctx->coded_width = width;
        ctx->coded_height = height;
        ctx->profile = profile;
        ctx->thread_count = 1;
        // The dxva2 functions receive just the context, so this pointer is how they reach ist,
        // where the tests afterwards find hwaccel_ctx and decoderID.
        ctx->opaque = &ist;
    }
    // Answers 0 for a finished build and 1 for a refused one. The stream record dies on return
    // while the context is used further, so nothing may keep a pointer to it. The empty server
    // name, "cam1" and the main-stream flag are what Ending expects in a message.
    uint32_t Init(int32_t adapter = 0) {
        DecoderStreamInfo d;
        d.isMainStream = true;
        return dxva2_init(ctx, kWindow, &d, "", "cam1", adapter);
    }
    // A context of a real stream, built for the hardware and opened.
    void Open(const AVCodecParameters* par) {
        const AVCodec* c = avcodec_find_decoder(par->codec_id);
        ctx = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(ctx, par);
        ctx->thread_count = 1;
        ctx->coded_width = par->width;
        ctx->coded_height = par->height;
        ctx->opaque = &ist;
        // The hardware is built before the codec is opened, and the callbacks are set in between,
        // so that the first picture already asks dxva2_get_buffer for its memory. A failed ASSERT
        // only leaves this helper, which is why OpenSmall is called inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Init(), 0u) << RuntimeLog();
        ctx->get_buffer2 = dxva2_get_buffer;
        ctx->get_format = GetHwFormat;
        ASSERT_EQ(avcodec_open2(ctx, c, nullptr), 0);
    }
    // Nothing of the unit is left behind.
    void ExpectNothingLeft() {
        // Reads ctx at its end, so it must run before the context is freed. It holds both after
        // dxva2_uninit and after a refused build, which has to clean up by itself. The old decoder
        // id stays readable in ist and is looked up to see that it is no longer registered.
        EXPECT_EQ(gpu.liveObjects(), 0);
        EXPECT_EQ(gpu.loadedLibraries(), 0);
        EXPECT_EQ(gpu.violations(), 0);
        EXPECT_EQ(gpu.listsGiven(), gpu.listsFreed());
        EXPECT_FALSE(DecoderVedi::IsDecoderExist(ist.decoderID));
        EXPECT_EQ(ist.hwaccel_ctx, nullptr);
        EXPECT_EQ(ctx->hwaccel_context, nullptr);
    }
    DXVA2Context* Hw() { return ist.hwaccel_ctx; }
    // A context opened for a small H.264 file's pictures.
    void OpenSmall() {
        small = std::make_unique<VideoPackets>(zt::MakeVideo("libx264", 320, 240, 0.4));
        ASSERT_NE(small->par, nullptr);
        Open(small->par);
    }
    // A frame with a surface, as the decoder asks for one.
    void Hand(AVFrame*& f);
    std::unique_ptr<VideoPackets> small;

    FakeGpuPlatform gpu;
    InputStream ist;
    AVCodecContext* ctx = nullptr;
};

// The message with the common ending; prefix as the table gives it.
std::regex Ending(const std::string& prefix) {
    // Puts a backslash before every character with a meaning in a regex, so that "dxva2_alloc()"
    // becomes "dxva2_alloc\(\)" and the parentheses match themselves. Without it they would form
    // an empty group and the message would not be found.
    std::string quoted = std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The source line is left open as digits, so moving code in ffmpeg_dxva2 does not break the
    // tests.
    return std::regex(quoted + "; serverName = ; camName = cam1; isMainStream = True; File = ffmpeg_dxva2; Line = [0-9]+\n");
}

// The answer is what dxva2_init returns: 0 when the profile is let through, 1 when it is refused.
struct ProfileCase {
    int profile;
    uint32_t answer;
};
class Dxva2Profile : public Dxva2, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(Dxva2Profile, HighAndBelowPassAndDeeperProfilesLeaveNothing) {
    Context(AV_CODEC_ID_H264, 1920, 1080, GetParam().profile);
    EXPECT_EQ(Init(), GetParam().answer);
    if (GetParam().answer == 0) {
        EXPECT_TRUE(DecoderVedi::IsDecoderExist(ist.decoderID));
        // The 20 surfaces of an H.264 decoder: 19 back buffers and the one they are added to, as
        // in the Sizes table.
        EXPECT_EQ(gpu.liveSurfaces(), 20);
        dxva2_uninit(ctx);
    } else {
        EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending("dxva2_alloc() - Unsupported H.264 profile for DXVA2 HWAccel: " +
                                                           std::to_string(GetParam().profile))))
            << RuntimeLog();
    }
    ExpectNothingLeft();
    // Holds for the refused profiles too: the gate comes after the three libraries are loaded, so
    // a refusal has to free them as well, in the same order as a normal teardown.
    EXPECT_EQ(gpu.freedLibraries(), (std::vector<std::string>{"d3d9.dll", "dxva2.dll", "D3DX9_43.dll"}));
}

// The gate is not a plain upper limit on the number: 578 passes although it is larger than the
// refused 110, 122 and 244.
INSTANTIATE_TEST_SUITE_P(Profiles, Dxva2Profile,
                         ::testing::Values(ProfileCase{66, 0}, ProfileCase{578, 0}, ProfileCase{77, 0}, ProfileCase{88, 0},
                                           ProfileCase{100, 0}, ProfileCase{110, 1}, ProfileCase{122, 1},
                                           ProfileCase{244, 1}));

// One way to make a build step fail. The message ends with the semicolon that opens the common
// ending, so a longer text at that place would not match.
struct StepCase {
    const char* name;
    std::function<void(FakeGpuPlatform&)> script;
    const char* message;  // the beginning, before the common ending
};
class Dxva2Refused : public Dxva2, public ::testing::WithParamInterface<StepCase> {};

// Every refused step through the decoder's build: it answers 9 with the step's message, and
// nothing is left.
TEST_P(Dxva2Refused, InitAnswersNineWithTheStepsMessage) {
    GetParam().script(gpu);
    VideoPackets v(zt::MakeVideo("libx264", 320, 240, 0.4));
    ASSERT_NE(v.par, nullptr);
    DecoderStreamInfo d;
    HardwareStream(d, v.par);
    // The decoder's own answer for a refused hardware build is 9, where dxva2_init itself gives 1.
    EXPECT_EQ(d.UpdateDecoder(d.videoStreamInfo.get(), ChannelHandle(kWindow, 0, 0)), 9u);
    const std::string log = RuntimeLog();
    // Position 0 means that the step's message is the first thing logged, with nothing reported
    // before it.
    EXPECT_EQ(log.find(GetParam().message), 0u) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("; serverName = ; camName = cam1; isMainStream = True; File = ffmpeg_dxva2; Line = [0-9]+\n$"))) << log;
    // Checked while d is still alive, so the refused build must have released everything itself
    // and not left it to the destructor.
    EXPECT_EQ(gpu.liveObjects(), 0);
    EXPECT_EQ(gpu.loadedLibraries(), 0);
    EXPECT_EQ(gpu.violations(), 0);
    EXPECT_EQ(gpu.listsGiven(), gpu.listsFreed());
    AdapterManagement::Forget();
}

// These run while the table is built, and the scripts they return run much later. The captured
// pointers stay valid because each row passes a string literal.
auto Missing(const char* lib) { return [=](FakeGpuPlatform& g) { g.SetLibraryMissing(lib); }; }
auto NoFunction(const char* f) { return [=](FakeGpuPlatform& g) { g.SetFunctionMissing(f); }; }
// The messages print the HRESULT as a signed 32-bit number: E_FAIL, 0x80004005, shows as
// -2147467259, and D3DERR_DEVICELOST, 0x88760868, as -2005530520.
auto Fails(const char* call, HRESULT hr = platform::kE_FAIL) { return [=](FakeGpuPlatform& g) { g.SetResult(call, hr); }; }

// The rows fail one step each, from the first library to the creation of the decoder. The
// Configurations row shows -22 and not the scripted HRESULT, because the message carries the
// result of dxva2_get_decoder_configuration instead of the failed call's own.
INSTANTIATE_TEST_SUITE_P(
    Steps, Dxva2Refused,
    ::testing::Values(
        StepCase{"D3D9", Missing("d3d9.dll"), "dxva2_alloc() - LoadLibrary() return NULL: Failed to load D3D9 library;"},
        StepCase{"DXVA2", Missing("dxva2.dll"), "dxva2_alloc() - LoadLibrary() return NULL: Failed to load DXVA2 library;"},
        StepCase{"D3DX9", Missing("D3DX9_43.dll"), "dxva2_alloc() - LoadLibrary() return NULL: Failed to load d3dx9 library;"},
        StepCase{"Create9", NoFunction("Direct3DCreate9"), "dxva2_alloc() - GetProcAddress() return NULL: Failed to locate Direct3DCreate9;"},
        StepCase{"Manager9", NoFunction("DXVA2CreateDirect3DDeviceManager9"),
                 "dxva2_alloc() - GetProcAddress() return NULL: Failed to locate DXVA2CreateDirect3DDeviceManager9;"},
        StepCase{"Save", NoFunction("D3DXSaveSurfaceToFileInMemory"),
                 "dxva2_alloc() - GetProcAddress() return NULL: Failed to locate D3DXSaveSurfaceToFileInMemory;"},
        StepCase{"NoObject", Fails("Direct3DCreate9"), "dxva2_alloc() - createD3D() return NULL: Failed to create IDirect3D object;"},
        StepCase{"Device", Fails("CreateDevice", platform::kD3DERR_DEVICELOST),
                 "dxva2_alloc() - IDirect3D9_CreateDevice(): -2005530520 Failed to create Direct3D device; adapter index = 0;"},
        StepCase{"Manager", Fails("CreateDeviceManager"),
                 "dxva2_alloc() - createDeviceManager(): Failed to create Direct3D Direct3D Device Manager;"},
        StepCase{"Reset", Fails("ResetDevice"), "dxva2_alloc() - ResetDevice(): Failed to bind Direct3D device to Device Manager;"},
        StepCase{"Handle", Fails("OpenDeviceHandle"), "dxva2_alloc() - OpenDeviceHandle(): Failed to open device handle;"},
        StepCase{"Service", Fails("GetVideoService"), "dxva2_alloc() - GetVideoService(): Failed to create IDirectXVideoDecoderService;"},
        StepCase{"Modes", Fails("GetDecoderDeviceGuids"), "dxva2_create_decoder() - GetDecoderDeviceGuids() Failed: return -2147467259;"},
        StepCase{"Configurations", Fails("GetDecoderConfigurations"),
                 "dxva2_create_decoder() - dxva2_get_decoder_configuration() Failed: return -22;"},
        StepCase{"Surfaces", Fails("CreateSurface"), "dxva2_create_decoder() - CreateSurface() Failed: return -2147467259;"},
        StepCase{"Decoder", Fails("CreateVideoDecoder"),
                 "dxva2_create_decoder() - CreateVideoDecoder() Failed: return -2147467259 - Failed to create DXVA2 video decoder;"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Dxva2, TheDefaultLayerHasNoLibrary) {
    platform::UseGpuPlatform(nullptr);
    Context(AV_CODEC_ID_H264);
    // The first library already fails here, so the build stops before it has anything to keep and
    // hwaccel_ctx stays null.
    EXPECT_EQ(Init(), 1u);
    EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending("dxva2_alloc() - LoadLibrary() return NULL: Failed to load D3D9 library")));
    EXPECT_EQ(ist.hwaccel_ctx, nullptr);
}

TEST_F(Dxva2, TheDeviceIsMadeOnTheAdapterForTheWindow) {
    gpu.SetAdapters({{{1}}, {{2}}});
    Context(AV_CODEC_ID_H264);
    // Index 1 is the second of the two adapters set above; the device and the display mode must
    // both be asked of that one, not of the default 0.
    ASSERT_EQ(Init(1), 0u);
    auto dev = gpu.lastDevice();
    EXPECT_EQ(dev.adapter, 1u);
    EXPECT_EQ(gpu.lastDisplayModeAdapter(), 1u);
    EXPECT_EQ(dev.deviceType, 1u);
    EXPECT_EQ(dev.flags, 0x46u);
    EXPECT_EQ(dev.focusWindow, nullptr);
    EXPECT_EQ(dev.parameters.deviceWindow, kWindow);
    EXPECT_TRUE(dev.parameters.windowed);
    EXPECT_EQ(dev.parameters.backBufferFormat, platform::kFormatX8R8G8B8);
    EXPECT_EQ(dev.parameters.swapEffect, 1u);
    EXPECT_EQ(dev.parameters.flags, 0x10u);
    EXPECT_EQ(dev.parameters.backBufferCount, 0u);
    EXPECT_NE(saveSurfaceToFileInMemory.load(), nullptr);
    // Without the window as device window, the device cannot be made.
    dxva2_uninit(ctx);
    DecoderVedi::isUsingHandle = false;
    // An EXPECT and not an ASSERT, so the static flag is set back on the next line even when this
    // check fails; otherwise the tests after it would build without a window.
    EXPECT_EQ(Init(1), 1u);
    DecoderVedi::isUsingHandle = true;
    EXPECT_EQ(gpu.lastDevice().parameters.deviceWindow, nullptr);
}

// The fields chosen and workaround count only when accepted is true. Once targetQueue is used up,
// the queries get their normal answers again.
struct ModeCase {
    const char* name;
    AVCodecID codec;
    std::vector<Guid> offered;
    std::vector<Guid> noNV12;          // offered modes whose targets lack NV12
    std::vector<HRESULT> targetQueue;  // answers of the render-target queries, in order
    bool accepted;
    Guid chosen;
    uint64_t workaround;
};
class Dxva2Mode : public Dxva2, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Dxva2Mode, TheFirstOfferedModeWithNV12TargetsIsChosen) {
    const ModeCase& c = GetParam();
    gpu.SetOfferedModes(c.offered);
    for (const Guid& g : c.noNV12) gpu.SetRenderTargets(g, {platform::kFormatX8R8G8B8});
    gpu.QueueResults("GetDecoderRenderTargets", c.targetQueue);
    Context(c.codec);
    ASSERT_EQ(Init(), c.accepted ? 0u : 1u) << RuntimeLog();
    if (!c.accepted) {
        EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending("dxva2_create_decoder() - IsEqualGUID() Failed - No decoder device for codec found")));
        // The refusal comes after the device, manager and service have been made, so this covers
        // the release of a nearly complete build.
        ExpectNothingLeft();
        return;
    }
    EXPECT_EQ(gpu.lastDecoderMode(), c.chosen);
    EXPECT_EQ(Hw()->decoder_guid, c.chosen);
    auto* dx = static_cast<dxva_context*>(ctx->hwaccel_context);
    EXPECT_EQ(dx->workaround, c.workaround);
    // FFmpeg's context must point at the very decoder and surface array of the hardware context,
    // not at copies, so these compare pointers.
    EXPECT_EQ(dx->decoder, Hw()->decoder);
    EXPECT_EQ(dx->surface_count, Hw()->num_surfaces);
    EXPECT_EQ(dx->surface, Hw()->surfaces);
    // The lists handed out by the mode and configuration queries are already freed by the end of
    // the build, without waiting for dxva2_uninit.
    EXPECT_EQ(gpu.listsGiven(), gpu.listsFreed());
}

// In FailingQuerySkipsItsRow the single queued failure is spent on kMpeg2, the next query answers
// normally and kMpeg2and1 is taken. In AllQueriesFail there is only one mode to ask about, so the
// same single failure leaves nothing to choose.
INSTANTIATE_TEST_SUITE_P(
    Modes, Dxva2Mode,
    ::testing::Values(
        ModeCase{"H264EAlone", AV_CODEC_ID_H264, {kMpeg2, kH264E}, {}, {}, true, kH264E, 0},
        ModeCase{"H264FFirst", AV_CODEC_ID_H264, {kH264E, kH264F}, {}, {}, true, kH264F, 0},
        ModeCase{"Intel", AV_CODEC_ID_H264, {kIntel}, {}, {}, true, kIntel, 2},
        ModeCase{"NoNV12", AV_CODEC_ID_H264, {kH264F, kH264E}, {kH264F, kH264E}, {}, false, {}, 0},
        ModeCase{"Mpeg4", AV_CODEC_ID_MPEG4, {kMpeg2, kH264E, kH264F}, {}, {}, false, {}, 0},
        ModeCase{"FailingQuerySkipsItsRow", AV_CODEC_ID_MPEG2VIDEO, {kMpeg2, kMpeg2and1}, {}, {platform::kE_FAIL}, true,
                 kMpeg2and1, 0},
        ModeCase{"AllQueriesFail", AV_CODEC_ID_H264, {kH264E}, {}, {platform::kE_FAIL}, false, {}, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// The tag has no part in the score. It travels in configDecoderSpecific so that the test can tell
// which of several equal configurations was kept. For an encrypted one any GUID other than
// NoEncryptGuid will do.
platform::DecoderConfig Config(uint32_t raw, bool encrypted, uint32_t tag) {
    platform::DecoderConfig c;
    c.ConfigBitstreamRaw = raw;
    c.guidConfigBitstreamEncryption = encrypted ? GuidFromText("00000000-0000-0000-0000-000000000001") : platform::NoEncryptGuid();
    c.configDecoderSpecific = tag;
    return c;
}

struct ScoreCase {
    const char* name;
    AVCodecID codec;
    std::vector<platform::DecoderConfig> configs;
    int chosenTag;  // -1: refused
};
class Dxva2Score : public Dxva2, public ::testing::WithParamInterface<ScoreCase> {};

TEST_P(Dxva2Score, TheFirstBestScoredConfigurationIsKept) {
    gpu.SetConfigurations(GetParam().configs);
    Context(GetParam().codec);
    const uint32_t r = Init();
    if (GetParam().chosenTag < 0) {
        EXPECT_EQ(r, 1u);
        EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending("dxva2_create_decoder() - dxva2_get_decoder_configuration() Failed: return -22")));
        ExpectNothingLeft();
        return;
    }
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(Hw()->decoder_config.configDecoderSpecific, static_cast<uint32_t>(GetParam().chosenTag));
}

// In the first row tags 1 and 2 score the same and the earlier one stays, so only a strictly
// better score replaces it. Raw mode 2 beats raw mode 1 on H.264, but not when it is encrypted, so
// the lack of encryption weighs more. For MPEG-2 raw mode 2 does not count at all, which ends in
// the same -22 as an empty list.
INSTANTIATE_TEST_SUITE_P(
    Scores, Dxva2Score,
    ::testing::Values(
        ScoreCase{"UnencryptedOverEncrypted", AV_CODEC_ID_H264, {Config(1, true, 0), Config(1, false, 1), Config(1, false, 2)}, 1},
        ScoreCase{"RawTwoOnH264", AV_CODEC_ID_H264, {Config(1, false, 0), Config(2, false, 1)}, 1},
        ScoreCase{"EncryptedRawTwoBelowPlainRawOne", AV_CODEC_ID_H264, {Config(2, true, 0), Config(1, false, 1)}, 1},
        ScoreCase{"RawTwoElsewhereIsSkipped", AV_CODEC_ID_MPEG2VIDEO, {Config(2, false, 0)}, -1},
        ScoreCase{"NoConfiguration", AV_CODEC_ID_H264, {}, -1}),
    [](const auto& i) { return std::string(i.param.name); });

// The back buffers are one fewer than the surfaces, because CreateSurface makes one surface more
// than the number it is given.
struct SizeCase {
    const char* name;
    AVCodecID codec;
    int width, height;
    uint32_t surfaceWidth, surfaceHeight, backBuffers;
};
class Dxva2Size : public Dxva2, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Dxva2Size, SurfacesAreAlignedAndCountedPerCodec) {
    const SizeCase& c = GetParam();
    Context(c.codec, c.width, c.height);
    ASSERT_EQ(Init(), 0u) << RuntimeLog();
    auto a = gpu.lastSurfaces();
    EXPECT_EQ(a.width, c.surfaceWidth);
    EXPECT_EQ(a.height, c.surfaceHeight);
    EXPECT_EQ(a.backBuffers, c.backBuffers);
    EXPECT_EQ(a.format, platform::kFormatNV12);
    EXPECT_EQ(a.pool, platform::kPoolDefault);
    EXPECT_EQ(a.usage, 0u);
    EXPECT_EQ(a.type, platform::kDecoderRenderTarget);
    EXPECT_EQ(Hw()->num_surfaces, c.backBuffers + 1);
    EXPECT_EQ(gpu.liveSurfaces(), static_cast<int>(c.backBuffers + 1));
}

// Sizes are rounded up: H.264 takes 321x241 to 336x256, multiples of 16, while HEVC takes 1080 to
// 1152, which is 9 times 128. The counts give 20 surfaces for H.264 and HEVC, 12 for VP9 and 6 for
// MPEG-2 and VC-1.
INSTANTIATE_TEST_SUITE_P(Sizes, Dxva2Size,
                         ::testing::Values(SizeCase{"H264", AV_CODEC_ID_H264, 1920, 1080, 1920, 1088, 19},
                                           SizeCase{"Hevc", AV_CODEC_ID_HEVC, 1920, 1080, 1920, 1152, 19},
                                           SizeCase{"Mpeg2", AV_CODEC_ID_MPEG2VIDEO, 1920, 1080, 1920, 1088, 5},
                                           SizeCase{"Vc1", AV_CODEC_ID_VC1, 720, 576, 720, 576, 5},
                                           SizeCase{"Vp9", AV_CODEC_ID_VP9, 1920, 1080, 1920, 1088, 11},
                                           SizeCase{"OddH264", AV_CODEC_ID_H264, 321, 241, 336, 256, 19}),
                         [](const auto& i) { return std::string(i.param.name); });

// A frame the allocator fills, as the decoder asks for one.
AVFrame* Ask(AVCodecContext* ctx, int& result) {
    // The frame belongs to the caller even when the allocator refuses it, so it has to be freed in
    // both cases. It asks for an ordinary YUV420P picture because FFmpeg decodes in software here
    // and the surface only goes along with it.
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = ctx->width;
    f->height = ctx->height;
    result = dxva2_get_buffer(ctx, f, 0);
    return f;
}

// The frame comes back by reference because a function that uses ASSERT must return void.
void Dxva2::Hand(AVFrame*& f) {
    int r = -1;
    f = Ask(ctx, r);
    ASSERT_EQ(r, 0);
}

TEST_F(Dxva2, TheAllocatorHandsOutTheFreeSurfaceThatWaitedLongest) {
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    DXVA2Context* hw = Hw();
    ASSERT_EQ(hw->num_surfaces, 20u);
    // Each record is the used flag and then the age stamp. All are held except 3 and 7, set next;
    // of those two, 7 has the lower stamp, 12 against 41, so it has waited longer and must be
    // chosen. It is then stamped with the current 60 and the counter moves on to 61.
    for (uint32_t i = 0; i < 20; ++i) hw->surface_infos[i] = DXVA2SurfaceInfo{1, 50 + i};
    hw->surface_infos[3] = DXVA2SurfaceInfo{0, 41};
    hw->surface_infos[7] = DXVA2SurfaceInfo{0, 12};
    hw->surface_age = 60;
    const int before = gpu.references();
    AVFrame* f = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(f));
    const DXVA2SurfaceWrapper* w = FrameSurfaceWrapper(f);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->surface, hw->surfaces[7]);
    EXPECT_EQ(w->decoderID, ist.decoderID);
    EXPECT_EQ(hw->surface_infos[7].used, 1);
    EXPECT_EQ(hw->surface_infos[7].age, 60u);
    EXPECT_EQ(hw->surface_age, 61u);
    // The frame holds one reference of its own on the surface, which keeps it alive while the
    // picture is in use.
    EXPECT_EQ(gpu.references(), before + 1);
    EXPECT_EQ(f->data[3], nullptr);  // the pictures are FFmpeg's own here
    EXPECT_NE(f->data[0], nullptr);
    // Released while its decoder lives: the surface is free again and its reference dropped.
    av_frame_free(&f);
    EXPECT_EQ(hw->surface_infos[7].used, 0);
    EXPECT_EQ(gpu.references(), before);
    // Every surface held: no surface.
    for (uint32_t i = 0; i < 20; ++i) hw->surface_infos[i].used = 1;
    // Starts at 0, the value for success, so the error below can only have come from the call.
    int r = 0;
    f = Ask(ctx, r);
    EXPECT_EQ(r, AVERROR(ENOMEM));
    EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending("dxva2_get_buffer() - No free DXVA2 surface!")));
    av_frame_free(&f);
}

// A picture the adapter's decoder refuses as it begins or ends takes no surface, and the next one
// is handed out as before.
TEST_F(Dxva2, APictureTheDecoderRefusesTakesNoSurface) {
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    DXVA2Context* hw = Hw();
    for (const char* call : {"BeginFrame", "EndFrame"}) {
        SCOPED_TRACE(call);
        // Queued for one call only: the first picture is refused and the one handed out at the end
        // of the round succeeds without any resetting.
        gpu.QueueResults(call, {platform::kD3DERR_DEVICELOST});
        const int references = gpu.references();
        const uint64_t age = hw->surface_age;
        int r = 0;
        AVFrame* f = Ask(ctx, r);
        EXPECT_EQ(r, AVERROR_UNKNOWN);
        av_frame_free(&f);
        for (uint32_t i = 0; i < hw->num_surfaces; ++i) EXPECT_EQ(hw->surface_infos[i].used, 0) << i;
        EXPECT_EQ(hw->surface_age, age);
        EXPECT_EQ(gpu.references(), references);
        // Keeps the two failures apart: a refusal by the device must not be reported as a lack of
        // free surfaces, which EverySurfaceHeldFailsTheDecodeCall expects to see flagged.
        EXPECT_FALSE(ist.surfacesRanOut);
        ASSERT_NO_FATAL_FAILURE(Hand(f));
        av_frame_free(&f);
    }
    // Refused calls are counted too. The first round begins twice and ends once, since the refused
    // beginning has no end; the second begins twice and ends twice. That makes 4 and 3.
    EXPECT_EQ(gpu.count("BeginFrame"), 4);
    EXPECT_EQ(gpu.count("EndFrame"), 3);  // not after a refused beginning
    EXPECT_EQ(gpu.violations(), 0);
}

TEST_F(Dxva2, AFrameReleasedAfterItsDecoderFreesOnlyItsWrapper) {
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    AVFrame* kept = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(kept));
    AVFrame* afterExit = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(afterExit));
    dxva2_uninit(ctx);
    // Two frames still hold surfaces at this point, so dxva2_uninit has to drop their references
    // as well.
    EXPECT_EQ(gpu.liveObjects(), 0);
    // Taken after the teardown: releasing a frame from here on must add no call, because its
    // surface and the device are already gone.
    const int calls = static_cast<int>(gpu.calls().size());
    av_frame_free(&kept);
    EXPECT_EQ(gpu.violations(), 0);
    EXPECT_EQ(static_cast<int>(gpu.calls().size()), calls);
    // At the process's exit nothing at all is done.
    DecoderVedi::isAppExited = true;
    // Read before the frame is freed, as the release at exit leaves the wrapper in memory and the
    // frame pointer is null afterwards.
    auto* left = const_cast<DXVA2SurfaceWrapper*>(FrameSurfaceWrapper(afterExit));
    ASSERT_NE(left, nullptr);
    av_frame_free(&afterExit);
    EXPECT_EQ(gpu.violations(), 0);
    EXPECT_EQ(static_cast<int>(gpu.calls().size()), calls);
    // What the process leaves at its exit.
    av_buffer_unref(&left->picture);
    // The picture's buffer is released first, since its pointer lies inside the wrapper freed
    // here.
    av_free(left);
}

TEST_F(Dxva2, UninitUnregistersFirstAndReleasesEverythingInOrder) {
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    AVFrame* held = nullptr;  // a surface with two references
    ASSERT_NO_FATAL_FAILURE(Hand(held));
    bool registeredAtFirstCall = true;
    bool seen = false;
    const uint64_t id = ist.decoderID;
    // Looks at the registry on the very first call that the teardown makes to the layer. By then
    // the id must be gone, so that a frame released meanwhile no longer finds its decoder and
    // leaves the surfaces alone. The flag starts as true and seen as false, so a teardown without
    // any call fails the test.
    gpu.SetCallObserver([&](const std::string&) {
        if (!seen) registeredAtFirstCall = DecoderVedi::IsDecoderExist(id);
        seen = true;
    });
    dxva2_uninit(ctx);
    // The observer refers to local variables, and TearDown calls dxva2_uninit once more after they
    // are gone.
    gpu.SetCallObserver(nullptr);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(registeredAtFirstCall);
    EXPECT_EQ(gpu.count("CloseDeviceHandle"), 1);
    EXPECT_EQ(gpu.references(), 0);
    EXPECT_EQ(gpu.freedLibraries(), (std::vector<std::string>{"d3d9.dll", "dxva2.dll", "D3DX9_43.dll"}));
    av_frame_free(&held);
    ExpectNothingLeft();
    EXPECT_EQ(ist.hwaccel_get_buffer, nullptr);
    EXPECT_EQ(ist.hwaccel_uninit, nullptr);
    EXPECT_EQ(ist.hwaccel_retrieve_data, nullptr);
}

TEST_F(Dxva2, NoHandleIsNeverClosed) {
    gpu.SetResult("OpenDeviceHandle", platform::kE_FAIL);
    Context(AV_CODEC_ID_H264);
    EXPECT_EQ(Init(), 1u);
    // Opening the handle failed, so there is none to close, although everything made before that
    // step still has to be released.
    EXPECT_EQ(gpu.count("CloseDeviceHandle"), 0);
    ExpectNothingLeft();
}

// The answers are 0 for a drawn frame, 1 for a failed step and 7 when Present reports that the
// device was lost, removed or hung.
struct RenderCase {
    const char* name;
    const char* call;  // the call that fails ("" for none)
    HRESULT hr;
    uint32_t answer;
    const char* message;  // "" for none
    int endScenes;
};
class Dxva2Render : public Dxva2, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(Dxva2Render, EachDrawStepAnswersAsTheDeviceDoes) {
    const RenderCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    AVFrame* f = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(f));
    // Set only after the build and the allocation, so that the failure meets the drawing alone.
    if (*c.call) gpu.SetResult(c.call, c.hr);
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        g_sleeps.clear();
    }
    platform::SetSleepObserver(NoteSleep);
    EXPECT_EQ(dxva2_render(ctx, f, nullptr), c.answer);
    platform::SetSleepObserver(nullptr);
    // A scene that was begun is ended even when a later step fails, so the count is 0 only for the
    // BeginScene row.
    EXPECT_EQ(gpu.count("EndScene"), c.endScenes);
    if (*c.message) EXPECT_TRUE(std::regex_search(RuntimeLog(), Ending(c.message))) << RuntimeLog();
    else EXPECT_EQ(RuntimeLog(), "");
    // True for each row that got its back buffer. Those rows, the failed StretchRect included,
    // must have tried to draw this frame's surface and slept once for 5 ms.
    if (gpu.count("GetBackBuffer") == 1 && std::string(c.call) != "GetBackBuffer") {
        std::lock_guard<std::mutex> g(g_sleepLock);
        EXPECT_EQ(g_sleeps, std::vector<uint32_t>{5});
        EXPECT_EQ(gpu.drawnSurfaces(), std::vector<const platform::Surface9*>{FrameSurfaceWrapper(f)->surface});
    }
    av_frame_free(&f);
    EXPECT_EQ(gpu.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Draws, Dxva2Render,
    ::testing::Values(
        RenderCase{"Drawn", "", 0, 0, "", 1},
        RenderCase{"BeginScene", "BeginScene", platform::kE_FAIL, 1, "dxva2_render() - BeginScene() Fail hr = -2147467259", 0},
        RenderCase{"BackBuffer", "GetBackBuffer", platform::kE_FAIL, 1, "dxva2_render() - GetBackBuffer() Fail hr = -2147467259", 1},
        RenderCase{"Stretch", "StretchRect", platform::kE_FAIL, 1, "dxva2_render() - StretchRect() Fail hr = -2147467259", 1},
        RenderCase{"EndScene", "EndScene", platform::kE_FAIL, 1, "dxva2_render() - EndScene() Fail hr = -2147467259", 1},
        RenderCase{"Lost", "Present", platform::kD3DERR_DEVICELOST, 7, "dxva2_render() - Present() Fail hr = D3DERR_DEVICELOST", 1},
        RenderCase{"Removed", "Present", platform::kD3DERR_DEVICEREMOVED, 7, "dxva2_render() - Present() Fail hr = D3DERR_DEVICEREMOVED", 1},
        RenderCase{"Hung", "Present", platform::kD3DERR_DEVICEHUNG, 7, "dxva2_render() - Present() Fail hr = D3DERR_DEVICEHUNG", 1},
        RenderCase{"Other", "Present", platform::kD3DERR_INVALIDCALL, 1, "dxva2_render() - Present() Fail hr = Unknown", 1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Dxva2, AFrameOfAnotherDecoderIsNotDrawn) {
    ASSERT_NO_FATAL_FAILURE(OpenSmall());
    AVFrame* f = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(f));
    // The same context rebuilt under a new id, as after a window change.
    ist.decoderID = GetNewDecoderID();
    EXPECT_EQ(dxva2_render(ctx, f, nullptr), 0u);
    EXPECT_EQ(gpu.count("BeginScene"), 0);
    // A processor frame is not drawn either.
    AVFrame* plain = av_frame_alloc();
    EXPECT_EQ(dxva2_render(ctx, plain, nullptr), 0u);
    EXPECT_EQ(gpu.count("BeginScene"), 0);
    av_frame_free(&plain);
    av_frame_free(&f);
}

TEST_F(Dxva2, RealPicturesDecodeIntoTheHandedOutSurfaces) {
    for (const char* encoder : {"libx264", "libx265", "mpeg2video"}) {
        SCOPED_TRACE(encoder);
        VideoPackets v(zt::MakeVideo(encoder, 320, 240, 0.6));
        ASSERT_NE(v.par, nullptr);
        Open(v.par);
        AVFrame* f = av_frame_alloc();
        int frames = 0;
        for (AVPacket* p : v.packets) {
            ASSERT_GE(avcodec_send_packet(ctx, p), 0);
            while (avcodec_receive_frame(ctx, f) == 0) {
                const DXVA2SurfaceWrapper* w = FrameSurfaceWrapper(f);
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(dxva2_render(ctx, f, nullptr), 0u);
                ++frames;
                // Gives the surface back before the next picture is asked for. MPEG-2 has only 6
                // surfaces, so keeping the frames would soon leave the allocator with none.
                av_frame_unref(f);
            }
        }
        av_frame_free(&f);
        // A lower bound and not an exact number, because no flush packet is sent and pictures that
        // the decoder still holds back do not come out.
        EXPECT_GT(frames, 5);
        EXPECT_EQ(ist.active_hwaccel_id, HWACCEL_DXVA2);
        EXPECT_EQ(ist.hwaccel_pix_fmt, AV_PIX_FMT_DXVA2_VLD);
        dxva2_uninit(ctx);
        // Also sets ctx to null, so the next encoder starts anew and TearDown does not release the
        // last one twice.
        avcodec_free_context(&ctx);
        EXPECT_EQ(gpu.violations(), 0);
        EXPECT_EQ(gpu.liveObjects(), 0);
    }
}

struct ReadCase {
    const char* name;
    int32_t pitch;
    bool lockFails;
};
class Dxva2ReadBack : public Dxva2, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Dxva2ReadBack, TheSurfaceComesBackAsNV12Planes) {
    VideoPackets v(zt::MakeVideo("libx264", 320, 240, 0.4));
    ASSERT_NE(v.par, nullptr);
    gpu.SetLockPitch(GetParam().pitch);
    Open(v.par);
    AVFrame* f = nullptr;
    ASSERT_NO_FATAL_FAILURE(Hand(f));
    platform::Surface9* s = FrameSurfaceWrapper(f)->surface;
    // The height of the surface is needed, not that of the picture: the chroma rows start after
    // all the luma rows of the surface, and its height may be rounded up, as from 1080 to 1088.
    platform::SurfaceDesc desc;
    s->GetDesc(desc);
    int32_t pitch = 0;
    uint8_t* bits = gpu.SurfaceBits(s, pitch);
    ASSERT_NE(bits, nullptr);
    EXPECT_GE(pitch, GetParam().pitch);
    // The value depends on both the column and the row, cut to 8 bits, so a copy that confuses the
    // pitch with the width shows at once. The chroma below uses another formula, so swapped planes
    // show too: column 1 of row 0 holds 1 in luma and 7 in chroma.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) bits[y * pitch + x] = static_cast<uint8_t>(x + 3 * y);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 320; ++x) bits[(desc.height + y) * pitch + x] = static_cast<uint8_t>(7 * x + y);
    // The read-back replaces the frame's buffers, and the time stamp has to survive that.
    f->pts = 1234;
    // Set after SurfaceBits has been used to fill the surface, so that only the read-back meets
    // the failing lock.
    if (GetParam().lockFails) gpu.SetResult("LockRect", platform::kE_FAIL);
    const int r = dxva2_retrieve_data_call(ctx, f);
    if (GetParam().lockFails) {
        EXPECT_EQ(r, AVERROR_UNKNOWN);
        av_frame_free(&f);
        return;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(f->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(f->pts, 1234);
    // Rows are found through the frame's own linesize, which need not equal the pitch of the
    // surface.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) ASSERT_EQ(f->data[0][y * f->linesize[0] + x], static_cast<uint8_t>(x + 3 * y));
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 320; ++x) ASSERT_EQ(f->data[1][y * f->linesize[1] + x], static_cast<uint8_t>(7 * x + y));
    av_frame_free(&f);
    EXPECT_EQ(gpu.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, Dxva2ReadBack,
                         ::testing::Values(ReadCase{"WidePitch", 512, false}, ReadCase{"ExactPitch", 320, false},
                                           ReadCase{"LockFails", 512, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Built through the decoder as the live player builds it: with every surface held, the packet
// cannot be decoded and the decoder answers a failure.
TEST_F(Dxva2, EverySurfaceHeldFailsTheDecodeCall) {
    VideoPackets v(zt::MakeVideo("libx264", 320, 240, 0.4));
    ASSERT_NE(v.par, nullptr);
    DecoderStreamInfo d;
    HardwareStream(d, v.par);
    ASSERT_EQ(d.UpdateDecoder(d.videoStreamInfo.get(), ChannelHandle(kWindow, 0, 0)), 0u);
    ASSERT_TRUE(d.decoder->isHardwareDecoding);
    // This decoder has its own context, not the fixture's ctx, so its state is reached through
    // opaque. As ctx stays null, TearDown releases nothing here and the test has to destroy the
    // decoder itself.
    auto* stream = static_cast<InputStream*>(d.decoder->videoCodecContext->opaque);
    DXVA2Context* hw = stream->hwaccel_ctx;
    for (uint32_t i = 0; i < hw->num_surfaces; ++i) hw->surface_infos[i].used = 1;
    uint32_t result = 0;
    // A clone is passed so that the original stays with v, which frees it.
    AVPacket* p = av_packet_clone(v.packets.front());
    AVFrame* f = d.decoder->DecodeFrame(&d, p, result);
    av_packet_free(&p);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(RuntimeLog().find("dxva2_get_buffer() - No free DXVA2 surface!"), std::string::npos);
    EXPECT_TRUE(d.decoder->SurfacesRanOut());
    // No frame stands behind these marks, so they are taken back by hand before the decoder is
    // destroyed.
    for (uint32_t i = 0; i < hw->num_surfaces; ++i) hw->surface_infos[i].used = 0;
    // Called explicitly so that the counts below see the finished teardown; the destructor of d
    // would run only after them.
    d.decoder->Destroy();
    EXPECT_EQ(gpu.liveObjects(), 0);
    EXPECT_EQ(gpu.violations(), 0);
    AdapterManagement::Forget();
}

}  // namespace
