// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/DXVA2_Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <SDL2/SDL.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "live/AdapterManagement.h"
#include "live/DecoderStreamInfo.h"
#include "live/PlayerLog.h"
#include "platform/GpuPlatform.h"
#include "platform/Platform.h"
#include "platform/Window.h"

std::atomic<uint64_t> DXVA2_Decoder::sdlGeneration{1};

namespace {

// SDL's window list and the X connection it draws on are shared by every playing thread: SDL
// calls of the drawing path are made one at a time.
std::recursive_mutex& SdlLock() {
    static std::recursive_mutex m;
    return m;
}

void LogCommonBase(const std::string& msg, int line) { GlobalVedi::VediFunctions::WriteLiveViewLog2(msg, "CommonBase", line); }
void LogPlayer(const std::string& msg, int line) { GlobalVedi::VediFunctions::WriteLiveViewLog2(msg, "Player", line); }

std::string Fill(const char* pattern, const DecoderStreamInfo* d, uint32_t codecId, int err) {
    std::string s = pattern;
    auto rep = [&s](const std::string& key, const std::string& value) {
        for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size())) s.replace(p, key.size(), value);
    };
    rep("{0}", d ? d->camName : "");
    rep("{1}", live::TF(d && d->isMainStream));
    rep("{2}", std::to_string(codecId));
    rep("{3}", std::to_string(err));
    return s;
}

// Codecs the hardware path can decode.
bool HardwareCodec(int codecId) {
    switch (codecId) {
        case AV_CODEC_ID_H264: case AV_CODEC_ID_HEVC: case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_VC1: case AV_CODEC_ID_WMV3: case AV_CODEC_ID_VP9:
            return true;
        default:
            return false;
    }
}

}  // namespace

DXVA2_Decoder::DXVA2_Decoder() { Reset(); }

DXVA2_Decoder::DXVA2_Decoder(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* decoderStreamInfoP,
                             const ChannelHandle& handle, uint32_t& result) {
    Reset();
    result = Init(rtspStreamInfoP, decoderStreamInfoP, handle);
}

DXVA2_Decoder::~DXVA2_Decoder() {
    Destroy();
    DestroyDrawing();
}

void DXVA2_Decoder::Reset() {
    isHardwareDecoding = false;
    lastVideoDecodeTick = 0;
    lastAudioDecodeTick = 0;
    streamID = 0;
    videoCodec = nullptr;
    videoCodecContext = nullptr;
    audioCodec = nullptr;
    audioCodecContext = nullptr;
    resampler = nullptr;
    isAudioDeviceOpened = false;
    channelHandle.handle = nullptr;
    channelHandle.channelType = 0;
    channelHandle.channelIndex = -1;
    channelHandle.needReset = true;
    hwToken = 0;
    hwDecoderId = 0;
    draining = false;
}

void DXVA2_Decoder::Destroy() {
    if (videoCodecContext) {
        if (isHardwareDecoding) {
            FlushDecoderBuffer();
            dxva2_uninit();
        }
        avcodec_free_context(&videoCodecContext);
    }
    if (pendingFrame) av_frame_free(&pendingFrame);
    if (audioCodecContext) avcodec_free_context(&audioCodecContext);
    if (resampler) swr_free(&resampler);
    if (isAudioDeviceOpened) {
        SDL_CloseAudioDevice(audioDeviceId);
        isAudioDeviceOpened = false;
    }
    Reset();
}

void DXVA2_Decoder::DestroyDrawing() {
    std::lock_guard<std::recursive_mutex> g(SdlLock());
    // After SDL_Quit the objects are gone already: forget them.
    bool alive = drawingGeneration == sdlGeneration.load();
    if (alive) {
        if (sdlTexture) SDL_DestroyTexture(sdlTexture);
        if (sdlRenderer) SDL_DestroyRenderer(sdlRenderer);
        if (sdlWindow) SDL_DestroyWindow(sdlWindow);
    }
    sdlTexture = nullptr;
    sdlRenderer = nullptr;
    sdlWindow = nullptr;
    if (scaledFrame) {
        av_freep(&scaledFrame->data[0]);
        av_frame_free(&scaledFrame);
    }
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    scalerWidth = scalerHeight = 0;
    scalerFormat = -1;
    channelHandle.textureWidth = 0;
    channelHandle.textureHeight = 0;
}

uint32_t DXVA2_Decoder::dxva2_init(void* window, DecoderStreamInfo* d, int32_t adapterIndex) {
    const AVCodecParameters* p = nullptr;
    if (d && d->videoStreamInfo) p = d->videoStreamInfo->codecParameters;
    if (!videoCodecContext || !HardwareCodec(videoCodecContext->codec_id)) return 1;
    if (!DecoderVedi::isUsingHandle.load()) window = nullptr;
    uint64_t token = 0;
    int r = platform::CurrentGpuPlatform().CreateDecoder(adapterIndex, window, videoCodecContext->codec_id,
                                                         p ? p->width : 0, p ? p->height : 0, token);
    if (r != 0) return 1;
    hwToken = token;
    hwDecoderId = GetNewDecoderID();
    DecoderVedi::AddDecoder(hwDecoderId);
    return 0;
}

void DXVA2_Decoder::dxva2_uninit() {
    if (hwToken) platform::CurrentGpuPlatform().DestroyDecoder(hwToken);
    if (hwDecoderId) DecoderVedi::RemoveDecoder(hwDecoderId);
    hwToken = 0;
    hwDecoderId = 0;
}

uint32_t DXVA2_Decoder::Init(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* d, const ChannelHandle& handle) {
    if (!rtspStreamInfoP || !d) return DECODER_FAIL;
    SmartLocker l(rtspStreamInfoP->lock);
    uint32_t answer = DECODER_FAIL;
    try {
        answer = [&]() -> uint32_t {
            if (!rtspStreamInfoP->codecParameters || rtspStreamInfoP->streamID == 0) return DECODER_FAIL;
            Reset();
            channelHandle.handle = handle.handle;
            channelHandle.channelType = handle.channelType;
            channelHandle.channelIndex = handle.channelIndex;
            channelHandle.needReset = handle.needReset;
            const bool gpu = d->isUseGPU.load();
            if (gpu) {
                int32_t index = channelHandle.GetAdapterIndexFromHandle();
                if (index != -1) channelHandle.adapterIndex = index;
                if (channelHandle.adapterIndex == -1) {
                    LogCommonBase(Fill("GetAdapterIndexFromHandle() return -1; camName = {0}; isMainStream = {1}", d, 0, 0), __LINE__);
                    return DECODER_ADAPTER_CANNOT_DECODE;
                }
            }
            const uint32_t codecId = static_cast<uint32_t>(rtspStreamInfoP->codecID);
            videoCodec = avcodec_find_decoder(static_cast<AVCodecID>(rtspStreamInfoP->codecID));
            if (!videoCodec) {
                LogCommonBase(Fill("avcodec_find_decoder() return NULL; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, 0), __LINE__);
                return DECODER_FAIL;
            }
            videoCodecContext = avcodec_alloc_context3(videoCodec);
            if (!videoCodecContext) {
                LogCommonBase(Fill("avcodec_alloc_context3() return NULL; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, 0), __LINE__);
                return DECODER_FAIL;
            }
            int r = avcodec_parameters_to_context(videoCodecContext, rtspStreamInfoP->codecParameters);
            if (r < 0) {
                LogCommonBase(Fill("avcodec_parameters_to_context() return {3}; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, r), __LINE__);
                return DECODER_FAIL;
            }
            if (!gpu) {
                videoCodecContext->workaround_bugs = 1;
                videoCodecContext->debug = 0;
                videoCodecContext->flags2 |= AV_CODEC_FLAG2_FAST;
            } else {
                videoCodecContext->thread_count = 1;
                videoCodecContext->coded_width = rtspStreamInfoP->codecParameters->width;
                videoCodecContext->coded_height = rtspStreamInfoP->codecParameters->height;
                if (dxva2_init(channelHandle.handle, d, channelHandle.adapterIndex) != 0) return DECODER_ADAPTER_CANNOT_DECODE;
                isHardwareDecoding = true;
            }
            r = avcodec_open2(videoCodecContext, videoCodec, nullptr);
            if (r < 0) {
                LogCommonBase(Fill("avcodec_open2() return {3}; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, r), __LINE__);
                return DECODER_FAIL;
            }
            streamID = rtspStreamInfoP->streamID;
            InitAudio(d);
            return DECODER_OK;
        }();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        answer = DECODER_FAIL;
    }
    if (answer != DECODER_OK) Destroy();
    return answer;
}

uint32_t DXVA2_Decoder::ReInit(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* d) {
    ChannelHandle h(channelHandle.handle, channelHandle.channelType, channelHandle.channelIndex);
    Destroy();
    return Init(rtspStreamInfoP, d, h);
}

void DXVA2_Decoder::FlushDecoderBuffer() {
    if (!isHardwareDecoding || !videoCodecContext) return;
    avcodec_send_packet(videoCodecContext, nullptr);
    AVFrame* f = av_frame_alloc();
    if (f) {
        while (avcodec_receive_frame(videoCodecContext, f) >= 0) av_frame_unref(f);
        av_frame_free(&f);
    }
    avcodec_flush_buffers(videoCodecContext);
    draining = false;
    if (pendingFrame) av_frame_free(&pendingFrame);
}

uint32_t DXVA2_Decoder::FFMPEGDecodeAsyn(AVFrame* frame, AVPacket* pkt, DecoderStreamInfo* d) {
    try {
        const uint32_t now = platform::GetTickCount();
        if (lastVideoDecodeTick != 0 && static_cast<uint32_t>(now - lastVideoDecodeTick) > 2000) FlushDecoderBuffer();
        lastVideoDecodeTick = now;
        const int camId = d ? d->cameraId : 0;
        if (pkt) {
            int r = avcodec_send_packet(videoCodecContext, pkt);
            if (r == AVERROR(EAGAIN)) {
                // Frames of the previous packet are still waiting: take them, then send again.
                AVFrame* f = av_frame_alloc();
                while (f && avcodec_receive_frame(videoCodecContext, f) >= 0) {
                    if (pendingFrame) av_frame_free(&pendingFrame);
                    pendingFrame = f;
                    f = av_frame_alloc();
                }
                if (f) av_frame_free(&f);
                r = avcodec_send_packet(videoCodecContext, pkt);
            }
            if (r < 0) {
                LogPlayer("avcodec_send_packet() fail for camera = " + std::to_string(camId) + ", res =" + std::to_string(r), __LINE__);
                return DECODER_FAIL;
            }
        }
        // Every frame the packet gives is taken; the newest one is answered.
        bool got = false;
        for (;;) {
            int r = avcodec_receive_frame(videoCodecContext, frame);
            if (r >= 0) {
                got = true;
                if (!pendingFrame) pendingFrame = av_frame_alloc();
                if (!pendingFrame) return DECODER_FAIL;
                av_frame_unref(pendingFrame);
                av_frame_move_ref(pendingFrame, frame);
                continue;
            }
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            LogPlayer("avcodec_receive_frame() fail for camera = " + std::to_string(camId) + ", res =" + std::to_string(r), __LINE__);
            return DECODER_FAIL;
        }
        if ((got || pendingFrame) && pendingFrame) {
            av_frame_unref(frame);
            av_frame_move_ref(frame, pendingFrame);
            av_frame_free(&pendingFrame);
            return DECODER_OK;
        }
        return DECODER_NO_FRAME;
    } catch (...) {
        return DECODER_FAIL;
    }
}

AVFrame* DXVA2_Decoder::DecodeFrame(DecoderStreamInfo* d, AVPacket* avPacket, uint32_t& result) {
    const uint32_t start = platform::GetTickCount();
    result = DECODER_FAIL;
    if (!videoCodecContext) return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    try {
        uint32_t r = FFMPEGDecodeAsyn(frame, avPacket, d);
        if (r == DECODER_FAIL) {
            av_frame_free(&frame);
            result = DECODER_FAIL;
            return nullptr;
        }
        if (r == DECODER_OK) {
            result = DECODER_OK;
            return frame;
        }
        result = static_cast<uint32_t>(platform::GetTickCount() - start) > 5000 ? DECODER_FAIL : DECODER_NO_FRAME;
        av_frame_free(&frame);
        return nullptr;
    } catch (...) {
        av_frame_free(&frame);
        result = DECODER_FAIL;
        return nullptr;
    }
}

AVFrame* DXVA2_Decoder::DrainFrame(uint32_t& result) {
    result = DECODER_FAIL;
    if (!videoCodecContext) return nullptr;
    if (pendingFrame) {
        AVFrame* f = pendingFrame;
        pendingFrame = nullptr;
        result = DECODER_OK;
        return f;
    }
    if (!draining) {
        draining = true;
        const int r = avcodec_send_packet(videoCodecContext, nullptr);
        if (r < 0 && r != AVERROR_EOF) return nullptr;
    }
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    const int r = avcodec_receive_frame(videoCodecContext, f);
    if (r >= 0) {
        result = DECODER_OK;
        return f;
    }
    av_frame_free(&f);
    if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) result = DECODER_NO_FRAME;
    return nullptr;
}

uint32_t DXVA2_Decoder::RenderFrame(DecoderStreamInfo* d, AVFrame* avFrame) {
    if (!isHardwareDecoding || !hwToken || !avFrame) return DECODER_FAIL;
    return platform::CurrentGpuPlatform().Present(hwToken, avFrame->width, avFrame->height);
}

bool DXVA2_Decoder::UpdateSDLRender(AVFrame* avFrame, bool& isNeedRestart) {
    if (!channelHandle.handle || !avFrame) return false;
    std::lock_guard<std::recursive_mutex> g(SdlLock());
    auto guarded = [&](auto&& step) -> int {  // 1 go on, 0 answer false
        try {
            return step() ? 1 : 0;
        } catch (const std::exception& e) {
            ZLOG(e.what());
            isNeedRestart = true;
            return 0;
        } catch (...) {
            ZLOG("Critical unknown exception");
            return 1;
        }
    };
    if (!guarded([&] {
            if (drawingGeneration != sdlGeneration.load()) {
                // SDL was restarted: the objects made before are gone with it.
                sdlTexture = nullptr;
                sdlRenderer = nullptr;
                sdlWindow = nullptr;
                drawingGeneration = sdlGeneration.load();
            }
            if (channelHandle.needReset) {
                DestroyDrawing();
                drawingGeneration = sdlGeneration.load();
                channelHandle.needReset = false;
            }
            return true;
        }))
        return false;
    if (!guarded([&] {
            if (sdlWindow) return true;
            if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
            // A client id that names no window would make Xlib end the process inside SDL.
            if (!platform::IsWindow(channelHandle.handle)) {
                isNeedRestart = true;
                return false;
            }
            sdlWindow = SDL_CreateWindowFrom(channelHandle.handle);
            if (!sdlWindow) ZLOG(std::string("SDL_CreateWindowFrom: ") + SDL_GetError());
            return sdlWindow != nullptr;
        }))
        return false;
    if (!guarded([&] {
            if (!sdlRenderer) sdlRenderer = SDL_CreateRenderer(sdlWindow, -1, 0);
            if (!sdlRenderer) ZLOG(std::string("SDL_CreateRenderer: ") + SDL_GetError());
            return sdlRenderer != nullptr;
        }))
        return false;
    if (!guarded([&] {
            if (!scaler || avFrame->width != scalerWidth || avFrame->height != scalerHeight || avFrame->format != scalerFormat) {
                if (scaledFrame) {
                    av_freep(&scaledFrame->data[0]);
                    av_frame_free(&scaledFrame);
                }
                if (scaler) sws_freeContext(scaler);
                scaler = sws_getContext(avFrame->width, avFrame->height, static_cast<AVPixelFormat>(avFrame->format),
                                        avFrame->width, avFrame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
                scalerWidth = avFrame->width;
                scalerHeight = avFrame->height;
                scalerFormat = avFrame->format;
                if (scaler) {
                    scaledFrame = av_frame_alloc();
                    if (!scaledFrame) throw std::runtime_error("frame allocation failed");
                    if (av_image_alloc(scaledFrame->data, scaledFrame->linesize, avFrame->width, avFrame->height,
                                       AV_PIX_FMT_YUV420P, 1) < 0)
                        throw std::runtime_error("image allocation failed");
                    scaledFrame->width = avFrame->width;
                    scaledFrame->height = avFrame->height;
                    scaledFrame->format = AV_PIX_FMT_YUV420P;
                }
            }
            return true;
        }))
        return false;
    return guarded([&] {
        if (avFrame->width == channelHandle.textureWidth && avFrame->height == channelHandle.textureHeight) {
            if (!sdlTexture)
                sdlTexture = SDL_CreateTexture(sdlRenderer, SDL_PIXELFORMAT_YV12, SDL_TEXTUREACCESS_STREAMING,
                                               avFrame->width, avFrame->height);
        } else {
            if (sdlTexture) SDL_DestroyTexture(sdlTexture);
            sdlTexture = SDL_CreateTexture(sdlRenderer, SDL_PIXELFORMAT_YV12, SDL_TEXTUREACCESS_STREAMING,
                                           avFrame->width, avFrame->height);
            channelHandle.textureWidth = avFrame->width;
            channelHandle.textureHeight = avFrame->height;
        }
        return sdlTexture != nullptr;
    }) == 1;
}

bool DXVA2_Decoder::RenderFrameCPU(AVFrame* avFrame, bool isPauseRender, bool& isNeedRestart) {
    try {
        if (!UpdateSDLRender(avFrame, isNeedRestart)) return false;
        if (isPauseRender) return true;
        std::lock_guard<std::recursive_mutex> g(SdlLock());
        int r;
        if (scaler) {
            sws_scale(scaler, avFrame->data, avFrame->linesize, 0, avFrame->height, scaledFrame->data, scaledFrame->linesize);
            r = SDL_UpdateYUVTexture(sdlTexture, nullptr, scaledFrame->data[0], scaledFrame->linesize[0],
                                     scaledFrame->data[1], scaledFrame->linesize[1], scaledFrame->data[2],
                                     scaledFrame->linesize[2]);
        } else {
            r = SDL_UpdateYUVTexture(sdlTexture, nullptr, avFrame->data[0], avFrame->linesize[0], avFrame->data[1],
                                     avFrame->linesize[1], avFrame->data[2], avFrame->linesize[2]);
        }
        if (r != 0 || SDL_RenderClear(sdlRenderer) != 0 || SDL_RenderCopy(sdlRenderer, sdlTexture, nullptr, nullptr) != 0)
            return false;
        SDL_RenderPresent(sdlRenderer);
        return true;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return true;
    }
}

void DXVA2_Decoder::InitAudio(DecoderStreamInfo* d) {
    // Sound output is not part of this build yet: a stream with sound is decoded without it, as
    // after a failed audio set-up.
    if (d && d->hasAudio) d->hasAudio = false;
}

AVFrame* DXVA2_Decoder::DecodeAudioFrame(AVPacket*, uint32_t& ret) {
    ret = DECODER_FAIL;
    return nullptr;
}

bool DXVA2_Decoder::PushAudioPacket(AVPacket*) { return false; }
