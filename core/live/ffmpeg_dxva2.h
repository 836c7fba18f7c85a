// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// Hardware decoding through the graphics-adapter layer: FFmpeg's format and frame-buffer hooks
// hand out the decoder surfaces of a Direct3D 9 device bound to the client's window, and decoded
// surfaces are drawn straight into that window. One InputStream per hardware decoder, set as the
// decoding context's opaque pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/GpuPlatform.h"

class DecoderStreamInfo;

// The decoding context's hardware-acceleration context (FFmpeg's DXVA2 one needs Windows headers).
struct dxva_context {
    platform::VideoDecoder9* decoder = nullptr;
    const platform::DecoderConfig* cfg = nullptr;
    unsigned surface_count = 0;
    platform::Surface9** surface = nullptr;
    uint64_t workaround = 0;
    unsigned report_id = 0;
};
constexpr uint64_t FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO = 2;

enum HWAccelID { HWACCEL_NONE = 0, HWACCEL_AUTO, HWACCEL_DXVA2 };

struct DXVA2SurfaceInfo {
    int32_t used = 0;
    uint64_t age = 0;
};

struct DXVA2Context {
    platform::LibraryHandle d3dlib = 0;
    platform::LibraryHandle dxva2lib = 0;
    platform::LibraryHandle d3dx9lib = 0;
    platform::DeviceHandle deviceHandle = 0;
    platform::Direct3D9* d3d9 = nullptr;
    platform::Device9* d3d9device = nullptr;
    platform::DeviceManager9* d3d9devmgr = nullptr;
    platform::VideoDecoderService* decoder_service = nullptr;
    platform::VideoDecoder9* decoder = nullptr;
    platform::Guid decoder_guid;
    platform::DecoderConfig decoder_config;
    platform::Surface9** surfaces = nullptr;
    DXVA2SurfaceInfo* surface_infos = nullptr;
    uint32_t num_surfaces = 0;
    uint64_t surface_age = 0;
    AVFrame* tmp_frame = nullptr;
};

// What the buffer of a decoded frame holds.
struct DXVA2SurfaceWrapper {
    DXVA2Context* ctx = nullptr;
    platform::Surface9* surface = nullptr;
    uint64_t decoderID = 0;
    AVBufferRef* picture = nullptr;  // FFmpeg's own buffer when pictures are in system memory
};

class InputStream {
public:
    InputStream();
    uint64_t decoderID = 0;
    AVCodecContext* dec_ctx = nullptr;
    const AVCodec* dec = nullptr;
    HWAccelID hwaccel_id = HWACCEL_NONE;
    std::string hwaccel_device;
    HWAccelID active_hwaccel_id = HWACCEL_NONE;
    DXVA2Context* hwaccel_ctx = nullptr;
    void (*hwaccel_uninit)(AVCodecContext* s) = nullptr;
    int (*hwaccel_get_buffer)(AVCodecContext* s, AVFrame* frame, int flags) = nullptr;
    int (*hwaccel_retrieve_data)(AVCodecContext* s, AVFrame* frame) = nullptr;
    AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    // For the messages: the stream's texts as dxva2_init was given them.
    std::string serverName, camName;
    bool isMainStream = false;
    // The allocator found every surface in use: the stream holds more pictures than the decoder has.
    bool surfacesRanOut = false;
};

uint32_t dxva2_init(AVCodecContext* s, void* hwnd, DecoderStreamInfo* decoderStreamInfo, const std::string& serverName,
                    const std::string& camName, int32_t adapterIndex);
AVPixelFormat GetHwFormat(AVCodecContext* s, const AVPixelFormat* pix_fmts);
int dxva2_get_buffer(AVCodecContext* s, AVFrame* frame, int flags);
void dxva2_release_buffer(void* opaque, uint8_t* data);
uint32_t dxva2_render(AVCodecContext* s, AVFrame* frame, DecoderStreamInfo* decoderStreamInfo);
void dxva2_uninit(AVCodecContext* s);
int dxva2_retrieve_data_call(AVCodecContext* s, AVFrame* frame);

// The wrapper of a frame decoded into a surface; nullptr for any other frame.
const DXVA2SurfaceWrapper* FrameSurfaceWrapper(const AVFrame* frame);

// The decoder modes, in the order they are tried; the table ends with an empty row.
struct dxva2_mode {
    const char* name;
    platform::Guid guid;
    AVCodecID codec;
};
extern const dxva2_mode dxva2_modes[];

// Resolved by every build; never called.
extern std::atomic<void*> saveSurfaceToFileInMemory;
