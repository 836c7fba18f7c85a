// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/ffmpeg_dxva2.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "base/GlobalProvider.h"
#include "live/AdapterManagement.h"
#include "live/DecoderStreamInfo.h"
#include "live/PlayerLog.h"
#include "platform/Platform.h"

using namespace platform;

// Decodes FFmpeg video into DXVA2 surfaces of a Direct3D 9 device and draws the frames. dxva2_init
// makes the device if there is none, then a decoder with its surface pool. dxva2_get_buffer lends
// a surface to a frame, and dxva2_release_buffer takes it back with the frame's last reference. In
// between, dxva2_render draws it or dxva2_retrieve_data_call copies it out. The state hangs on the
// InputStream in the codec context's opaque pointer, while a shared wrapper set and DecoderVedi's
// ids tell which frames and decoders still exist.
std::atomic<void*> saveSurfaceToFileInMemory{nullptr};

// The order is the preference: dxva2_create_decoder takes the first entry for the codec that the
// device offers with NV12 output. An entry names one codec, so modes shared by VC1 and WMV3 are
// listed twice. The entry with the null name ends the search and has to stay last.
const dxva2_mode dxva2_modes[] = {
    {"DXVA2_ModeMPEG2_VLD", GuidFromText("ee27417f-5e28-4e65-beea-1d26b508adc9"), AV_CODEC_ID_MPEG2VIDEO},
    {"DXVA2_ModeMPEG2and1_VLD", GuidFromText("86695f12-340e-4f04-9fd3-9253dd327460"), AV_CODEC_ID_MPEG2VIDEO},
    {"DXVA2_ModeH264_F", GuidFromText("1b81be69-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_H264},
    {"DXVA2_ModeH264_E", GuidFromText("1b81be68-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_H264},
    {"DXVADDI_Intel_ModeH264_E", GuidFromText("604f8e68-4951-4c54-88fe-abd25c15b3d6"), AV_CODEC_ID_H264},
    {"DXVA2_ModeVC1_D2010", GuidFromText("1b81bea4-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_VC1},
    {"DXVA2_ModeVC1_D2010", GuidFromText("1b81bea4-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_WMV3},
    {"DXVA2_ModeVC1_D", GuidFromText("1b81bea3-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_VC1},
    {"DXVA2_ModeVC1_D", GuidFromText("1b81bea3-a0c7-11d3-b984-00c04f2e73c5"), AV_CODEC_ID_WMV3},
    {"DXVA2_ModeHEVC_VLD_Main", GuidFromText("5b11d51b-2f4c-4452-bcc3-09f2a1160cc0"), AV_CODEC_ID_HEVC},
    {"DXVA2_ModeVP9_VLD_Profile0", GuidFromText("463707f8-a1d0-4585-876d-83aa6d60b89e"), AV_CODEC_ID_VP9},
    {nullptr, Guid{}, AV_CODEC_ID_NONE},
};

namespace {

// The same id as the Intel entry in the table. dxva2_create_decoder compares the chosen mode with
// it to set a workaround flag.
const Guid kIntelModeH264E = GuidFromText("604f8e68-4951-4c54-88fe-abd25c15b3d6");

// Frames decoded into surfaces: their buffers' wrappers, so that a frame can be told apart.
std::mutex& WrapperLock() {
    // A local static is built on first use, so the order in which source files are initialised
    // doesn't matter.
    static std::mutex m;
    return m;
}
std::unordered_set<const DXVA2SurfaceWrapper*>& Wrappers() {
    static std::unordered_set<const DXVA2SurfaceWrapper*> s;
    return s;
}

// The cast can't be checked, so opaque must hold an InputStream or null before any function here
// is called.
InputStream* Stream(AVCodecContext* s) { return s ? static_cast<InputStream*>(s->opaque) : nullptr; }

// Hands a message to the runtime log with the common ending; value, when given, follows the beginning.
void Report(const InputStream* ist, const std::string& text, int line) {
    // A null ist is allowed: the names are then empty and isMainStream reads as false.
    std::string m = text;
    m += "; serverName = " + (ist ? ist->serverName : std::string());
    m += "; camName = " + (ist ? ist->camName : std::string());
    m += std::string("; isMainStream = ") + live::TF(ist && ist->isMainStream);
    m += "; File = ffmpeg_dxva2; Line = " + std::to_string(line);
    GlobalVedi::VediFunctions::LogRuntime(m);
}

// Releases until the count reaches zero.
template <class T>
void ReleaseAll(T*& object) {
    if (!object) return;
    // This takes away references held elsewhere too. A surface lent to a frame has one reference
    // from its creation and one from dxva2_get_buffer, and both go here, so the frame must not
    // release it again.
    while (object->Release() > 0) {
    }
    object = nullptr;
}

// Releases the decoder before the surfaces it works on, and leaves the device and the service in
// place for the next decoder. The null checks let it run after a failure at any step of
// dxva2_create_decoder.
void dxva2_destroy_decoder(AVCodecContext* s) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist ? ist->hwaccel_ctx : nullptr;
    if (!ctx) return;
    if (ctx->decoder) {
        ctx->decoder->Release();
        ctx->decoder = nullptr;
    }
    if (ctx->surfaces) {
        for (uint32_t i = 0; i < ctx->num_surfaces; ++i) ReleaseAll(ctx->surfaces[i]);
    }
    // av_freep also sets the pointer to null, so a second run finds nothing to free and
    // dxva2_get_buffer refuses to lend.
    av_freep(&ctx->surfaces);
    av_freep(&ctx->surface_infos);
    ctx->num_surfaces = 0;
    ctx->surface_age = 0;
}

// Picks the configuration with the highest score. Raw mode 1 gives 1 point, raw mode 2 gives 2 but
// counts for H.264 alone, and no encryption adds 16. An unencrypted mode 2 thus has 18 and beats
// an unencrypted mode 1 with 17, while an encrypted one has 2 at most.
int dxva2_get_decoder_configuration(AVCodecContext* s, const Guid& device_guid, const VideoDesc& desc,
                                    DecoderConfig* config) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist ? ist->hwaccel_ctx : nullptr;
    if (!ctx) return AVERROR(ENOMEM);
    uint32_t count = 0;
    DecoderConfig* list = nullptr;
    if (Failed(ctx->decoder_service->GetDecoderConfigurations(device_guid, desc, count, &list))) return AVERROR(EINVAL);
    const Guid noEncrypt = NoEncryptGuid();
    int bestScore = 0;
    DecoderConfig best;
    for (uint32_t i = 0; i < count; ++i) {
        const DecoderConfig& c = list[i];
        int score;
        if (c.ConfigBitstreamRaw == 1) score = 1;
        else if (s->codec_id == AV_CODEC_ID_H264 && c.ConfigBitstreamRaw == 2) score = 2;
        else continue;
        if (c.guidConfigBitstreamEncryption == noEncrypt) score += 16;
        // Among equal scores the first one in the driver's list stays.
        if (score > bestScore) {
            bestScore = score;
            best = c;
        }
    }
    // best is a copy, so the list can be freed before the result is judged, and both ways out
    // below are covered.
    CurrentGpuPlatform().FreeList(list);
    // A score of 0 means that no entry was usable, since each accepted one has at least 1.
    if (!bestScore) return AVERROR(EINVAL);
    *config = best;
    return 0;
}

void LogSurfacesStatus(DXVA2Context*, const std::string&) {}

// Needs a context from dxva2_alloc, as ist and ctx are used without a check. It chooses a mode and
// a configuration, makes the surface pool, creates the decoder on it and publishes the result to
// FFmpeg. Returns 0 or a negative error.
int dxva2_create_decoder(AVCodecContext* s) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist->hwaccel_ctx;
    GpuPlatform& gpu = CurrentGpuPlatform();
    // Clears the decoder's part alone. The device is left to dxva2_init, which calls dxva2_uninit
    // when this function fails.
    auto fail = [&](const std::string& text, int line) {
        Report(ist, text, line);
        dxva2_destroy_decoder(s);
        return AVERROR(EINVAL);
    };
    uint32_t modeCount = 0;
    Guid* modes = nullptr;
    HRESULT hr = ctx->decoder_service->GetDecoderDeviceGuids(modeCount, &modes);
    if (Failed(hr)) return fail("dxva2_create_decoder() - GetDecoderDeviceGuids() Failed: return " + std::to_string(hr), __LINE__);
    Guid chosen;
    bool found = false;
    for (const dxva2_mode* mode = dxva2_modes; mode->name && !found; ++mode) {
        if (mode->codec != s->codec_id) continue;
        bool offered = false;
        for (uint32_t j = 0; j < modeCount; ++j)
            if (modes[j] == mode->guid) offered = true;
        if (!offered) continue;
        uint32_t targetCount = 0;
        uint32_t* targets = nullptr;
        // A mode whose output formats can't be listed is passed over, and the next one in the
        // table still gets its chance.
        if (Failed(ctx->decoder_service->GetDecoderRenderTargets(mode->guid, targetCount, &targets))) continue;
        // NV12 is required because the surfaces below are created in it and
        // dxva2_retrieve_data_call copies them out as NV12.
        for (uint32_t j = 0; j < targetCount; ++j)
            if (targets[j] == kFormatNV12) found = true;
        gpu.FreeList(targets);
        if (found) chosen = mode->guid;
    }
    gpu.FreeList(modes);
    if (!found) return fail("dxva2_create_decoder() - IsEqualGUID() Failed - No decoder device for codec found", __LINE__);

    VideoDesc desc;
    // The coded size covers whole blocks and can exceed the visible picture: H.264 video with 1080
    // visible lines is normally coded with 1088.
    desc.sampleWidth = static_cast<uint32_t>(s->coded_width);
    desc.sampleHeight = static_cast<uint32_t>(s->coded_height);
    desc.format = kFormatNV12;
    DecoderConfig config;
    int r = dxva2_get_decoder_configuration(s, chosen, desc, &config);
    if (r < 0) return fail("dxva2_create_decoder() - dxva2_get_decoder_configuration() Failed: return " + std::to_string(r), __LINE__);

    // FFALIGN rounds the surface size up to a multiple of this. An HEVC stream of 1920x1080 gets
    // surfaces of 1920x1152, as 1920 is already 15 times 128 and 1080 goes up to 9 times 128.
    const int alignment = s->codec_id == AV_CODEC_ID_MPEG2VIDEO ? 32 : s->codec_id == AV_CODEC_ID_HEVC ? 128 : 16;
    // Four surfaces as a base, plus room for the reference pictures of the codec. Frame threading
    // adds one for each thread, since the threads work on different pictures at once. H.264 with
    // four frame threads gets 4 + 16 + 4 = 24.
    uint32_t count = 4;
    if (s->codec_id == AV_CODEC_ID_H264 || s->codec_id == AV_CODEC_ID_HEVC) count += 16;
    else if (s->codec_id == AV_CODEC_ID_VP9) count += 8;
    else count += 2;
    if (s->active_thread_type & FF_THREAD_FRAME) count += static_cast<uint32_t>(s->thread_count);

    // The arrays must start zeroed: a null surface is skipped on release, and used = 0 marks a
    // slot as free.
    ctx->surfaces = static_cast<Surface9**>(av_calloc(count, sizeof(*ctx->surfaces)));
    ctx->surface_infos = static_cast<DXVA2SurfaceInfo*>(av_calloc(count, sizeof(*ctx->surface_infos)));
    if (!ctx->surfaces || !ctx->surface_infos)
        return fail("dxva2_create_decoder() - dxva2_get_decoder_configuration() Failed - Unable to allocate surface array", __LINE__);
    ctx->num_surfaces = count;
    ctx->surface_age = 0;

    // CreateSurface takes the number of surfaces beyond the first one, hence count - 1: a pool of
    // 24 is asked for with 23.
    hr = ctx->decoder_service->CreateSurface(static_cast<uint32_t>(FFALIGN(s->coded_width, alignment)),
                                             static_cast<uint32_t>(FFALIGN(s->coded_height, alignment)), count - 1,
                                             kFormatNV12, kPoolDefault, 0, kDecoderRenderTarget, ctx->surfaces);
    if (Failed(hr)) {
        // Nothing was made: the array holds no surface to release.
        std::memset(ctx->surfaces, 0, sizeof(*ctx->surfaces) * count);
        return fail("dxva2_create_decoder() - CreateSurface() Failed: return " + std::to_string(hr), __LINE__);
    }
    LogSurfacesStatus(ctx, "After CreateDecoder() - " + ist->camName);

    hr = ctx->decoder_service->CreateVideoDecoder(chosen, desc, config, ctx->surfaces, count, &ctx->decoder);
    if (Failed(hr))
        return fail("dxva2_create_decoder() - CreateVideoDecoder() Failed: return " + std::to_string(hr) +
                        " - Failed to create DXVA2 video decoder", __LINE__);

    ctx->decoder_guid = chosen;
    ctx->decoder_config = config;
    // FFmpeg's decoder reads these fields. cfg and surface point into ctx and are not copies, so
    // they have to be set again after each new decoder and can't outlive ctx.
    auto* dx = static_cast<dxva_context*>(s->hwaccel_context);
    dx->decoder = ctx->decoder;
    dx->cfg = &ctx->decoder_config;
    dx->surface_count = ctx->num_surfaces;
    dx->surface = ctx->surfaces;
    if (chosen == kIntelModeH264E) dx->workaround |= FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO;
    return 0;
}

// Builds the chain in the order of its dependencies: libraries, Direct3D, device, device manager,
// decoder service, and last the scratch frame and FFmpeg's context. Returns 0, or 1 after a
// failure, when whatever was made so far is undone by dxva2_uninit.
uint32_t dxva2_alloc(AVCodecContext* s, void* hwnd, int32_t adapterIndex) {
    InputStream* ist = Stream(s);
    GpuPlatform& gpu = CurrentGpuPlatform();
    auto fail = [&](const std::string& text, int line) {
        Report(ist, text, line);
        dxva2_uninit(s);
        return 1u;
    };
    // Without isUsingHandle the device is created with no window of its own, whatever hwnd was
    // passed.
    void* window = DecoderVedi::isUsingHandle.load() ? hwnd : nullptr;
    auto* ctx = static_cast<DXVA2Context*>(av_mallocz(sizeof(DXVA2Context)));
    if (!ctx) {
        char err[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(AVERROR(ENOMEM), err, sizeof err);
        // The context isn't attached to ist yet, so there is nothing to undo and fail is not used.
        Report(ist, std::string("dxva2_alloc() - av_mallocz() return NULL: ") + err, __LINE__);
        return 1;
    }
    // av_mallocz gives raw zeroed memory, and the object begins here. dxva2_uninit mirrors this
    // with an explicit destructor call followed by av_freep.
    new (ctx) DXVA2Context();
    // Attached before anything is loaded, because dxva2_uninit, called from fail, finds a
    // half-built context through this pointer.
    ist->hwaccel_ctx = ctx;
    ist->hwaccel_uninit = dxva2_uninit;
    ist->hwaccel_get_buffer = dxva2_get_buffer;
    ist->hwaccel_retrieve_data = dxva2_retrieve_data_call;

    ctx->d3dlib = gpu.LoadLibrary("d3d9.dll");
    if (!ctx->d3dlib) return fail("dxva2_alloc() - LoadLibrary() return NULL: Failed to load D3D9 library", __LINE__);
    ctx->dxva2lib = gpu.LoadLibrary("dxva2.dll");
    if (!ctx->dxva2lib) return fail("dxva2_alloc() - LoadLibrary() return NULL: Failed to load DXVA2 library", __LINE__);
    ctx->d3dx9lib = gpu.LoadLibrary("D3DX9_43.dll");
    if (!ctx->d3dx9lib) return fail("dxva2_alloc() - LoadLibrary() return NULL: Failed to load d3dx9 library", __LINE__);
    const std::string locate = "dxva2_alloc() - GetProcAddress() return NULL: Failed to locate ";
    // These two addresses are not kept. The lookup just proves that the library has the function,
    // and the calls themselves go through GpuPlatform.
    if (!gpu.GetProcAddress(ctx->d3dlib, "Direct3DCreate9")) return fail(locate + "Direct3DCreate9", __LINE__);
    if (!gpu.GetProcAddress(ctx->dxva2lib, "DXVA2CreateDirect3DDeviceManager9"))
        return fail(locate + "DXVA2CreateDirect3DDeviceManager9", __LINE__);
    void* save = gpu.GetProcAddress(ctx->d3dx9lib, "D3DXSaveSurfaceToFileInMemory");
    saveSurfaceToFileInMemory.store(save);
    if (!save) return fail(locate + "D3DXSaveSurfaceToFileInMemory", __LINE__);

    ctx->d3d9 = gpu.Direct3DCreate9(kSdkVersion);
    if (!ctx->d3d9) return fail("dxva2_alloc() - createD3D() return NULL: Failed to create IDirect3D object", __LINE__);
    DisplayMode mode;
    ctx->d3d9->GetAdapterDisplayMode(static_cast<uint32_t>(adapterIndex), mode);
    PresentParameters pp;
    pp.windowed = DecoderVedi::isWindowed.load();
    pp.deviceWindow = window;
    pp.backBufferCount = 0;
    // The back buffer takes the format of the adapter's current display mode, read just above.
    pp.backBufferFormat = mode.format;
    pp.swapEffect = kSwapEffectDiscard;
    pp.flags = kPresentFlagVideo;
    HRESULT hr = ctx->d3d9->CreateDevice(static_cast<uint32_t>(adapterIndex), kDeviceTypeHardware, nullptr, 0x46, pp,
                                         &ctx->d3d9device);
    if (Failed(hr))
        return fail("dxva2_alloc() - IDirect3D9_CreateDevice(): " + std::to_string(hr) +
                        " Failed to create Direct3D device; adapter index = " + std::to_string(adapterIndex), __LINE__);
    // The manager hands out this token when it is created and expects it back in ResetDevice.
    uint32_t resetToken = 0;
    if (Failed(gpu.CreateDeviceManager(resetToken, &ctx->d3d9devmgr)))
        return fail("dxva2_alloc() - createDeviceManager(): Failed to create Direct3D Direct3D Device Manager", __LINE__);
    if (Failed(ctx->d3d9devmgr->ResetDevice(ctx->d3d9device, resetToken)))
        return fail("dxva2_alloc() - ResetDevice(): Failed to bind Direct3D device to Device Manager", __LINE__);
    // The order matters: the manager needs a bound device before it can open a handle, and the
    // service is asked for with that handle.
    if (Failed(ctx->d3d9devmgr->OpenDeviceHandle(ctx->deviceHandle)))
        return fail("dxva2_alloc() - OpenDeviceHandle(): Failed to open device handle", __LINE__);
    if (Failed(ctx->d3d9devmgr->GetVideoService(ctx->deviceHandle, DecoderServiceIid(), &ctx->decoder_service)))
        return fail("dxva2_alloc() - GetVideoService(): Failed to create IDirectXVideoDecoderService", __LINE__);
    // One scratch frame serves each copy in dxva2_retrieve_data_call, which hands its content on
    // and leaves it empty.
    ctx->tmp_frame = av_frame_alloc();
    if (!ctx->tmp_frame) return fail("dxva2_alloc() - av_frame_alloc(): return NULL", __LINE__);
    auto* dx = static_cast<dxva_context*>(av_mallocz(sizeof(dxva_context)));
    if (!dx) return fail("dxva2_alloc() - av_mallocz(): return NULL", __LINE__);
    new (dx) dxva_context();
    s->hwaccel_context = dx;
    return 0;
}

}  // namespace

// The id goes into each wrapper that dxva2_get_buffer makes, so that a late frame can be matched
// with its decoder.
InputStream::InputStream() : decoderID(GetNewDecoderID()) {}

// May be called again for the same stream: an existing device is kept and the decoder is rebuilt,
// for example after a change of size. Returns 0 when ready, and 1 with everything released
// otherwise.
uint32_t dxva2_init(AVCodecContext* s, void* hwnd, DecoderStreamInfo* d, const std::string& serverName,
                    const std::string& camName, int32_t adapterIndex) {
    InputStream* ist = Stream(s);
    if (!ist) return 1;
    ist->serverName = serverName;
    ist->camName = camName;
    ist->isMainStream = d && d->isMainStream;
    uint32_t answer = 1;
    // The lambda lets each failing step leave early and still reach the common cleanup below it.
    [&] {
        if (!ist->hwaccel_ctx && dxva2_alloc(s, hwnd, adapterIndex) != 0) return;
        // The constrained flag is masked out before comparing. Constrained Baseline is 66 + 512 =
        // 578 and becomes 66, which passes, while High 10 with 110 is above High with 100 and is
        // refused.
        if (s->codec_id == AV_CODEC_ID_H264 && (s->profile & ~FF_PROFILE_H264_CONSTRAINED) > FF_PROFILE_H264_HIGH) {
            Report(ist, "dxva2_alloc() - Unsupported H.264 profile for DXVA2 HWAccel: " + std::to_string(s->profile), __LINE__);
            return;
        }
        if (ist->hwaccel_ctx->decoder) dxva2_destroy_decoder(s);
        if (dxva2_create_decoder(s) < 0) return;
        // The id is listed once the decoder is complete. dxva2_release_buffer gives surfaces back
        // just for listed ids.
        DecoderVedi::AddDecoder(ist->decoderID);
        answer = 0;
    }();
    // dxva2_alloc may have cleaned up already. The second call then finds a null hwaccel_ctx and
    // returns early.
    if (answer != 0) dxva2_uninit(s);
    return answer;
}

AVPixelFormat GetHwFormat(AVCodecContext* s, const AVPixelFormat* pix_fmts) {
    InputStream* ist = Stream(s);
    if (ist) {
        // Set before the platform is asked, so the stream is marked as DXVA2 even when the
        // pictures end up in system memory.
        ist->active_hwaccel_id = HWACCEL_DXVA2;
        ist->hwaccel_pix_fmt = AV_PIX_FMT_DXVA2_VLD;
    }
    if (CurrentGpuPlatform().SystemMemoryPictures()) {
        // The pictures are FFmpeg's own: the first processor format it offers.
        for (const AVPixelFormat* p = pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
            // Formats with this flag carry hardware handles in place of pixels, so they can't be
            // used for pictures in system memory.
            if (desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *p;
        }
        return AV_PIX_FMT_NONE;
    }
    return AV_PIX_FMT_DXVA2_VLD;
}

// Lends a free surface to the frame and hooks its return to the frame's buffer. The surface is
// marked as used at the very end, so a failure on the way leaves it free.
int dxva2_get_buffer(AVCodecContext* s, AVFrame* frame, int flags) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist ? ist->hwaccel_ctx : nullptr;
    if (!ctx || !ctx->surfaces || !ctx->num_surfaces) return AVERROR(ENOMEM);
    const bool systemMemory = CurrentGpuPlatform().SystemMemoryPictures();
    av_assert0(systemMemory || frame->format == AV_PIX_FMT_DXVA2_VLD);
    int best = -1;
    for (uint32_t i = 0; i < ctx->num_surfaces; ++i) {
        if (ctx->surface_infos[i].used) continue;
        // Ages come from a counter that grows with each loan, so the lowest one was lent longest
        // ago. With free surfaces of age 7, 3 and 9, the one with 3 is taken.
        if (best == -1 || ctx->surface_infos[i].age < ctx->surface_infos[best].age) best = static_cast<int>(i);
    }
    if (best == -1) {
        // Other failures here return ENOMEM as well. The flag lets the stream's owner recognise a
        // pool that ran out.
        ist->surfacesRanOut = true;
        Report(ist, "dxva2_get_buffer() - No free DXVA2 surface!", __LINE__);
        return AVERROR(ENOMEM);
    }
    Surface9* surface = ctx->surfaces[best];
    if (systemMemory && ctx->decoder) {
        // FFmpeg decodes pictures in system memory by itself and never reaches the adapter's
        // decoder: each picture is begun and ended on it here, as it takes its surface, so that
        // the decoder sees every picture and may refuse one.
        HRESULT hr = ctx->decoder->BeginFrame(surface);
        const char* step = "begin";
        if (!Failed(hr)) {
            hr = ctx->decoder->EndFrame();
            step = "end";
        }
        if (Failed(hr)) {
            av_log(s, AV_LOG_ERROR, "Failed to %s frame: 0x%x\n", step, static_cast<unsigned>(hr));
            return AVERROR_UNKNOWN;
        }
    }
    auto* w = static_cast<DXVA2SurfaceWrapper*>(av_mallocz(sizeof(DXVA2SurfaceWrapper)));
    if (!w) return AVERROR(ENOMEM);
    new (w) DXVA2SurfaceWrapper{ctx, surface, ist->decoderID, nullptr};
    uint8_t* data = reinterpret_cast<uint8_t*>(surface);
    size_t size = 0;
    if (systemMemory) {
        // FFmpeg's own buffers hold the pixels; the first one is kept by the wrapper.
        int r = avcodec_default_get_buffer2(s, frame, flags);
        if (r < 0) {
            av_free(w);
            return r;
        }
        // The wrapper takes over the frame's first buffer reference, and buf[0] is then free for
        // the buffer made below. The frame's data pointers still lead to the same pixels, which
        // live as long as the wrapper keeps the reference.
        w->picture = frame->buf[0];
        frame->buf[0] = nullptr;
        data = w->picture->data;
        size = w->picture->size;
    }
    // From here on the last unref of this buffer calls dxva2_release_buffer with w. A surface is
    // marked read-only for holders of the frame, while pictures in system memory must stay
    // writable because FFmpeg decodes into them.
    frame->buf[0] = av_buffer_create(data, size, dxva2_release_buffer, w, systemMemory ? 0 : AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        Report(ist, "dxva2_get_buffer() - av_buffer_create() Failed", __LINE__);
        if (w->picture) {
            frame->buf[0] = w->picture;  // the frame's owner frees FFmpeg's buffers as before
        }
        av_free(w);
        return AVERROR(ENOMEM);
    }
    {
        // Listed before the frame is handed out, since FrameSurfaceWrapper accepts listed wrappers
        // alone.
        std::lock_guard<std::mutex> g(WrapperLock());
        Wrappers().insert(w);
    }
    // The loan holds its own reference, which dxva2_release_buffer gives back. No step after this
    // one can fail, so the count and the used mark stay in step.
    surface->AddRef();
    ctx->surface_infos[best].used = 1;
    ctx->surface_infos[best].age = ctx->surface_age++;
    // FFmpeg's DXVA2 format expects the surface pointer in data[3].
    if (!systemMemory) frame->data[3] = reinterpret_cast<uint8_t*>(surface);
    return 0;
}

// Called by FFmpeg when a frame's last reference is dropped, which may be long after the decoder
// was destroyed.
void dxva2_release_buffer(void* opaque, uint8_t*) {
    auto* w = static_cast<DXVA2SurfaceWrapper*>(opaque);
    {
        std::lock_guard<std::mutex> g(WrapperLock());
        // Taken off the list first, so that a later lookup no longer finds a wrapper that is about
        // to be freed.
        Wrappers().erase(w);
    }
    // At application exit neither the surface nor the context is touched any more.
    if (DecoderVedi::isAppExited.load()) return;
    // w->ctx is a plain pointer into memory that dxva2_uninit frees, so the decoder's id is
    // checked before it is followed. For a destroyed decoder the Release is skipped too, because
    // ReleaseAll has already taken the frame's reference.
    if (DecoderVedi::IsDecoderExist(w->decoderID)) {
        DXVA2Context* ctx = w->ctx;
        for (uint32_t i = 0; i < ctx->num_surfaces; ++i) {
            if (ctx->surfaces[i] == w->surface) {
                ctx->surface_infos[i].used = 0;
                break;
            }
        }
        w->surface->Release();
    }
    // Done whether or not the decoder still exists, as the picture belongs to FFmpeg and not to
    // the device. Without a picture this does nothing.
    av_buffer_unref(&w->picture);
    av_free(w);
}

const DXVA2SurfaceWrapper* FrameSurfaceWrapper(const AVFrame* frame) {
    if (!frame || !frame->buf[0]) return nullptr;
    // In a frame from elsewhere the opaque pointer can be anything. It is therefore just compared
    // with the set here, and followed by callers after it was found.
    auto* w = static_cast<const DXVA2SurfaceWrapper*>(av_buffer_get_opaque(frame->buf[0]));
    std::lock_guard<std::mutex> g(WrapperLock());
    return Wrappers().count(w) ? w : nullptr;
}

// Stretches the frame's surface over the back buffer and presents it. Returns 0 when the frame was
// shown or skipped, 7 when the device is lost, removed or hung, and 1 for other failures.
uint32_t dxva2_render(AVCodecContext* s, AVFrame* frame, DecoderStreamInfo*) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist ? ist->hwaccel_ctx : nullptr;
    if (!ctx) return 1;
    const DXVA2SurfaceWrapper* w = FrameSurfaceWrapper(frame);
    // A frame of another decoder (one destroyed since) is not drawn from surfaces it no longer has.
    if (!w || w->decoderID != ist->decoderID) return 0;
    Surface9* surface = w->surface;
    Device9* device = ctx->d3d9device;
    HRESULT hr = device->BeginScene();
    if (Failed(hr)) {
        Report(ist, "dxva2_render() - BeginScene() Fail hr = " + std::to_string(hr), __LINE__);
        return 1;
    }
    uint32_t answer = 0;
    try {
        Surface9* backBuffer = nullptr;
        hr = device->GetBackBuffer(0, 0, kBackBufferMono, &backBuffer);
        if (Failed(hr)) {
            Report(ist, "dxva2_render() - GetBackBuffer() Fail hr = " + std::to_string(hr), __LINE__);
            answer = 1;
        } else {
            platform::Sleep(5);
            // Null rectangles mean the whole surface and the whole back buffer, so the picture is
            // scaled to fill it without regard to its proportions.
            hr = device->StretchRect(surface, nullptr, backBuffer, nullptr, kFilterLinear);
            // GetBackBuffer added a reference. It is given back before hr is judged, so a failed
            // copy doesn't keep it.
            backBuffer->Release();
            if (Failed(hr)) {
                Report(ist, "dxva2_render() - StretchRect() Fail hr = " + std::to_string(hr), __LINE__);
                answer = 1;
            }
        }
    } catch (...) {
        answer = 1;
    }
    // Reached after a failed copy or an exception as well, because a scene left open would make
    // the next BeginScene fail.
    hr = device->EndScene();
    if (Failed(hr)) {
        Report(ist, "dxva2_render() - EndScene() Fail hr = " + std::to_string(hr), __LINE__);
        return 1;
    }
    // A back buffer that wasn't filled is not presented.
    if (answer != 0) return answer;
    hr = device->Present(nullptr, nullptr, nullptr, nullptr);
    if (Failed(hr)) {
        const char* name = hr == kD3DERR_DEVICELOST      ? "D3DERR_DEVICELOST"
                           : hr == kD3DERR_DEVICEREMOVED ? "D3DERR_DEVICEREMOVED"
                           : hr == kD3DERR_DEVICEHUNG    ? "D3DERR_DEVICEHUNG"
                                                         : "Unknown";
        Report(ist, std::string("dxva2_render() - Present() Fail hr = ") + name, __LINE__);
        return std::strcmp(name, "Unknown") == 0 ? 1 : 7;
    }
    return 0;
}

// Undoes dxva2_alloc and dxva2_create_decoder, roughly in reverse. Each part is tested first, so
// it works on a half-built context, and a repeated call ends at the null hwaccel_ctx.
void dxva2_uninit(AVCodecContext* s) {
    InputStream* ist = Stream(s);
    if (!ist) return;
    // The id goes first: frames still held by others then leave the surfaces and the context alone
    // while these are taken down.
    DecoderVedi::RemoveDecoder(ist->decoderID);
    DXVA2Context* ctx = ist->hwaccel_ctx;
    if (!ctx) return;
    ist->hwaccel_uninit = nullptr;
    ist->hwaccel_get_buffer = nullptr;
    ist->hwaccel_retrieve_data = nullptr;
    if (ctx->decoder) dxva2_destroy_decoder(s);
    if (ctx->decoder_service) {
        ctx->decoder_service->Release();
        ctx->decoder_service = nullptr;
    }
    // Both 0 and -1 count as no open handle. The handle belongs to the manager, so it is closed
    // before the manager is released.
    if (ctx->d3d9devmgr && ctx->deviceHandle != 0 && ctx->deviceHandle != -1)
        ctx->d3d9devmgr->CloseDeviceHandle(ctx->deviceHandle);
    ReleaseAll(ctx->d3d9devmgr);
    ReleaseAll(ctx->d3d9device);
    ReleaseAll(ctx->d3d9);
    GpuPlatform& gpu = CurrentGpuPlatform();
    // The libraries go after the objects, whose code lives in them.
    for (LibraryHandle* lib : {&ctx->d3dlib, &ctx->dxva2lib, &ctx->d3dx9lib}) {
        if (*lib) gpu.FreeLibrary(*lib);
        *lib = 0;
    }
    av_frame_free(&ctx->tmp_frame);
    // The destructor has to be called by hand because the object was placed into av_mallocz
    // memory, which av_freep then frees without running it.
    ctx->~DXVA2Context();
    av_freep(&ist->hwaccel_ctx);
    av_freep(&s->hwaccel_context);
}

// Replaces the content of a surface frame with an NV12 copy in system memory, so that the caller
// goes on with the same AVFrame. Returns 0 or a negative error, and the frame keeps its surface on
// failure.
int dxva2_retrieve_data_call(AVCodecContext* s, AVFrame* frame) {
    InputStream* ist = Stream(s);
    DXVA2Context* ctx = ist ? ist->hwaccel_ctx : nullptr;
    if (!ctx) return -1;
    const DXVA2SurfaceWrapper* w = FrameSurfaceWrapper(frame);
    // For a frame without a listed wrapper, the surface is taken from data[3], where FFmpeg's
    // DXVA2 format keeps it.
    Surface9* surface = w ? w->surface : reinterpret_cast<Surface9*>(frame->data[3]);
    if (!surface) return AVERROR(EINVAL);
    SurfaceDesc desc;
    surface->GetDesc(desc);
    ctx->tmp_frame->width = frame->width;
    ctx->tmp_frame->height = frame->height;
    ctx->tmp_frame->format = AV_PIX_FMT_NV12;
    // Size and format must be set before this call, which allocates from them. The rows are
    // aligned to 32 bytes and can be longer than the picture is wide, so the copies below pass
    // both line lengths.
    int r = av_frame_get_buffer(ctx->tmp_frame, 32);
    if (r < 0) return r;
    LockedRect locked;
    if (Failed(surface->LockRect(locked, true))) {
        av_log(nullptr, AV_LOG_ERROR, "Unable to lock DXVA2 surface\n");
        av_frame_unref(ctx->tmp_frame);
        return AVERROR_UNKNOWN;
    }
    av_image_copy_plane(ctx->tmp_frame->data[0], ctx->tmp_frame->linesize[0], locked.bits, locked.pitch, frame->width,
                        frame->height);
    // The colour plane starts after the surface's full height, not the picture's. With 1088
    // surface rows and a pitch of 2048 it begins at byte 2228224, even if the picture has 1080
    // rows. It has half as many rows, but U and V alternate, so a row still takes the full width
    // in bytes.
    av_image_copy_plane(ctx->tmp_frame->data[1], ctx->tmp_frame->linesize[1],
                        locked.bits + static_cast<size_t>(desc.height) * locked.pitch, locked.pitch, frame->width,
                        frame->height / 2);
    surface->UnlockRect();
    // The copy has just the pixels so far. Time stamps and other properties must be taken over
    // before the original frame is cleared.
    r = av_frame_copy_props(ctx->tmp_frame, frame);
    if (r < 0) {
        av_frame_unref(ctx->tmp_frame);
        return r;
    }
    // This drops the frame's hold on the surface, which returns to the pool if no other reference
    // is left. The move then empties tmp_frame for the next call.
    av_frame_unref(frame);
    av_frame_move_ref(frame, ctx->tmp_frame);
    return 0;
}
