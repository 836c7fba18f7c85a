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
#include "live/ffmpeg_dxva2.h"
#include "live/PlayerLog.h"
#include "platform/Platform.h"
#include "platform/Window.h"

// Decodes one camera stream in software or through dxva2, draws its frames, and plays its sound
// through an SDL queue. Init builds the decoders under the stream record's lock, and a failed
// build is torn down by Destroy; ReInit is Destroy followed by Init. Video packets go through
// DecodeFrame, whose frames RenderFrame or RenderFrameCPU draws, while sound goes through
// PushAudioPacket. The SDL drawing objects outlive Destroy and are released apart from the
// decoders. SDL objects are remembered with the sdlGeneration they were made under, and are
// released through SDL only while that number still holds.
std::atomic<uint64_t> DXVA2_Decoder::sdlGeneration{1};
// Both hooks are optional, nullptr meaning none. The callers load the pointer once into a local
// and test and call that copy, so a hook cleared by another thread in between cannot become a call
// through nullptr.
std::atomic<DXVA2_Decoder::AudioDeviceFailure> DXVA2_Decoder::audioDeviceFailure{nullptr};
std::atomic<DXVA2_Decoder::HardwareFrameDrawn> DXVA2_Decoder::hardwareFrameDrawn{nullptr};

namespace {

// SDL's window list and the X connection it draws on are shared by every playing thread: SDL
// calls of the drawing path are made one at a time.
std::recursive_mutex& SdlLock() {
    // It has to be recursive: UpdateSDLRender holds it while calling DestroyDrawing, which locks
    // it again on the same thread. A plain mutex would deadlock there.
    static std::recursive_mutex m;
    return m;
}

// Opening and closing SDL's output devices goes through its shared device table: one at a time.
std::mutex& AudioDeviceLock() {
    // Kept apart from SdlLock, so a slow device opening does not hold up threads that are drawing.
    static std::mutex m;
    return m;
}

void LogCommonBase(const std::string& msg, int line) { GlobalVedi::VediFunctions::WriteLiveViewLog2(msg, "CommonBase", line); }
void LogPlayer(const std::string& msg, int line) { GlobalVedi::VediFunctions::WriteLiveViewLog2(msg, "Player", line); }

// Fills the numbered places of a log pattern: {0} camera name, {1} main stream or not, {2} codec
// id, {3} error code. With codecId 27 and the name Gate, "codecID = {2}; camName = {0}" becomes
// "codecID = 27; camName = Gate". A null d gives an empty name and counts as not the main stream.
std::string Fill(const char* pattern, const DecoderStreamInfo* d, uint32_t codecId, int err) {
    std::string s = pattern;
    auto rep = [&s](const std::string& key, const std::string& value) {
        // The search goes on behind the inserted value, so a value that contains its own key
        // cannot make the loop run forever.
        for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size())) s.replace(p, key.size(), value);
    };
    rep("{0}", d ? d->camName : "");
    rep("{1}", live::TF(d && d->isMainStream));
    rep("{2}", std::to_string(codecId));
    rep("{3}", std::to_string(err));
    return s;
}

// The decoder of the record's codec, its context made and filled from the record's parameters; a
// failed step is logged (the sound's messages begin with "audio ", but for the allocation).
bool MakeCodecContext(const RTSPStreamInfo& record, const DecoderStreamInfo* d, const std::string& kind,
                      const AVCodec*& codec, AVCodecContext*& context) {
    const uint32_t codecId = static_cast<uint32_t>(record.codecID);
    codec = avcodec_find_decoder(static_cast<AVCodecID>(record.codecID));
    if (!codec) {
        LogCommonBase(Fill((kind + "avcodec_find_decoder() return NULL; codecID = {2}; camName = {0}; isMainStream = {1}").c_str(), d, codecId, 0), __LINE__);
        return false;
    }
    // The context is stored straight into the caller's member, so when a later step fails it is
    // not freed here; Destroy frees it.
    context = avcodec_alloc_context3(codec);
    if (!context) {
        LogCommonBase(Fill("avcodec_alloc_context3() return NULL; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, 0), __LINE__);
        return false;
    }
    const int r = avcodec_parameters_to_context(context, record.codecParameters);
    if (r < 0) {
        LogCommonBase(Fill((kind + "avcodec_parameters_to_context() return {3}; codecID = {2}; camName = {0}; isMainStream = {1}").c_str(), d, codecId, r), __LINE__);
        return false;
    }
    return true;
}

// One decoded frame of the context, which the caller owns: ret 0, or 6 when none is ready (or
// none is left after the end of the stream), 1 on a failure.
AVFrame* ReceiveFrame(AVCodecContext* context, uint32_t& ret) {
    ret = DECODER_FAIL;
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    const int r = avcodec_receive_frame(context, frame);
    if (r >= 0) {
        ret = DECODER_OK;
        return frame;
    }
    // AVERROR(EAGAIN) means the decoder wants more input and AVERROR_EOF that draining has
    // finished. Neither is an error, so callers can tell "nothing now" from a broken stream.
    ret = r == AVERROR(EAGAIN) || r == AVERROR_EOF ? DECODER_NO_FRAME : DECODER_FAIL;
    av_frame_free(&frame);
    return nullptr;
}

// Ends the decoder's stream, drops every frame it still gives, and makes it ready for a new one.
void DrainAndFlush(AVCodecContext* context) {
    // A null packet switches the decoder into draining, which makes it hand out the frames it was
    // holding back for reordering or delay.
    avcodec_send_packet(context, nullptr);
    AVFrame* f = av_frame_alloc();
    if (f) {
        while (avcodec_receive_frame(context, f) >= 0) av_frame_unref(f);
        av_frame_free(&f);
    }
    // Without the flush the decoder would stay in draining and refuse every later packet with
    // AVERROR_EOF. It also discards what is still held when the frame allocation above failed.
    avcodec_flush_buffers(context);
}

}  // namespace

DXVA2_Decoder::DXVA2_Decoder() { Reset(); }

// A constructor cannot return the outcome, so it goes into result. After a failure the object is
// still valid but empty, and DecodeFrame and PushAudioPacket then answer with a failure.
DXVA2_Decoder::DXVA2_Decoder(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* decoderStreamInfoP,
                             const ChannelHandle& handle, uint32_t& result) {
    Reset();
    result = Init(rtspStreamInfoP, decoderStreamInfoP, handle);
}

DXVA2_Decoder::~DXVA2_Decoder() {
    Destroy();
    DestroyDrawing();
    // The sample buffer is kept across Destroy and ReInit for reuse, so it is released only here.
    av_freep(&audioBuffer);
}

// Only forgets the pointers and flags and frees nothing. Called while contexts or an audio device
// are still held, it would leak them, which is why Destroy releases everything first and calls it
// last. adapterIndex is left as it was.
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
    audioStream = nullptr;
    audioOpenFailureLogged = false;
    channelHandle.handle = nullptr;
    channelHandle.channelType = 0;
    channelHandle.channelIndex = -1;
    channelHandle.needReset = true;
    draining = false;
}

void DXVA2_Decoder::Destroy() {
    if (videoCodecContext) {
        // isHardwareDecoding is set only after dxva2_init succeeded, so a build that failed
        // earlier skips dxva2_uninit. The flush comes first, while the hardware set-up that the
        // held frames depend on still exists.
        if (isHardwareDecoding) {
            FlushDecoderBuffer();
            dxva2_uninit(videoCodecContext);
        }
        delete inputStream;
        inputStream = nullptr;
        // opaque pointed at the inputStream just deleted. Clearing it keeps anything that runs
        // while the context is freed from following a dangling pointer.
        videoCodecContext->opaque = nullptr;
        avcodec_free_context(&videoCodecContext);
    }
    if (pendingFrame) av_frame_free(&pendingFrame);
    if (audioCodecContext) avcodec_free_context(&audioCodecContext);
    if (resampler) swr_free(&resampler);
    // Must come before Reset, which clears isAudioDeviceOpened; after that CloseAudioDevice would
    // return at once and the device would stay open.
    CloseAudioDevice();
    Reset();
}

void DXVA2_Decoder::DestroyDrawing() {
    std::lock_guard<std::recursive_mutex> g(SdlLock());
    // After SDL_Quit the objects are gone already: forget them.
    bool alive = drawingGeneration == sdlGeneration.load();
    if (alive) {
        // Released in reverse order of making: the texture belongs to the renderer and the
        // renderer to the window.
        if (sdlTexture) SDL_DestroyTexture(sdlTexture);
        if (sdlRenderer) SDL_DestroyRenderer(sdlRenderer);
        if (sdlWindow) SDL_DestroyWindow(sdlWindow);
    }
    sdlTexture = nullptr;
    sdlRenderer = nullptr;
    sdlWindow = nullptr;
    if (scaledFrame) {
        // The planes come from av_image_alloc, which makes one block starting at data[0] and
        // attaches no buffer reference. av_frame_free would therefore leave them allocated, so
        // they are freed by hand first.
        av_freep(&scaledFrame->data[0]);
        av_frame_free(&scaledFrame);
    }
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    scalerWidth = scalerHeight = 0;
    scalerFormat = -1;
    // Zero matches no real frame size, so the next frame takes the branch of UpdateSDLRender that
    // makes a new texture.
    channelHandle.textureWidth = 0;
    channelHandle.textureHeight = 0;
}

// Expects an object that holds no decoders, since Reset drops the old pointers without freeing
// them; ReInit calls Destroy first for that reason. The record's lock is held for the whole build,
// as its codecParameters are read along the way.
uint32_t DXVA2_Decoder::Init(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* d, const ChannelHandle& handle) {
    if (!rtspStreamInfoP || !d) return DECODER_FAIL;
    SmartLocker l(rtspStreamInfoP->lock);
    uint32_t answer = DECODER_FAIL;
    try {
        // The steps run in a lambda so that early returns and exceptions all end at the one
        // clean-up below, which undoes a partly finished build.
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
                // A lookup that answers -1 does not overwrite an index found earlier. With
                // adapterIndex 1 from a previous build and -1 now, 1 stays in use; the build fails
                // only when no index was ever known.
                if (index != -1) channelHandle.adapterIndex = index;
                if (channelHandle.adapterIndex == -1) {
                    LogCommonBase(Fill("GetAdapterIndexFromHandle() return -1; camName = {0}; isMainStream = {1}", d, 0, 0), __LINE__);
                    return DECODER_ADAPTER_CANNOT_DECODE;
                }
            }
            const uint32_t codecId = static_cast<uint32_t>(rtspStreamInfoP->codecID);
            if (!MakeCodecContext(*rtspStreamInfoP, d, "", videoCodec, videoCodecContext)) return DECODER_FAIL;
            int r;
            if (!gpu) {
                videoCodecContext->workaround_bugs = 1;
                videoCodecContext->debug = 0;
                videoCodecContext->flags2 |= AV_CODEC_FLAG2_FAST;
            } else {
                videoCodecContext->thread_count = 1;
                videoCodecContext->coded_width = rtspStreamInfoP->codecParameters->width;
                inputStream = new InputStream();
                inputStream->dec = videoCodec;
                inputStream->dec_ctx = videoCodecContext;
                inputStream->hwaccel_id = HWACCEL_AUTO;
                inputStream->hwaccel_device = "dxva2";
                inputStream->active_hwaccel_id = HWACCEL_AUTO;
                videoCodecContext->coded_height = rtspStreamInfoP->codecParameters->height;
                // opaque is how code that is given only the codec context reaches this
                // inputStream, so it is set before dxva2_init receives the context.
                videoCodecContext->opaque = inputStream;
                if (dxva2_init(videoCodecContext, channelHandle.handle, d, d->serverName, d->camName,
                               channelHandle.adapterIndex) != 0)
                    return DECODER_ADAPTER_CANNOT_DECODE;
                // hwaccel_get_buffer is read only after dxva2_init, as nothing before that call
                // fills it here. Both callbacks must be in place before avcodec_open2 and the
                // first packet, because the decoder picks its format and takes its surfaces
                // through them.
                videoCodecContext->get_buffer2 = inputStream->hwaccel_get_buffer;
                videoCodecContext->get_format = GetHwFormat;
                isHardwareDecoding = true;
            }
            r = avcodec_open2(videoCodecContext, videoCodec, nullptr);
            if (r < 0) {
                LogCommonBase(Fill("avcodec_open2() return {3}; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, r), __LINE__);
                return DECODER_FAIL;
            }
            streamID = rtspStreamInfoP->streamID;
            // Sound comes last and cannot fail the build: InitAudio has no answer and only turns
            // hasAudio off, so a camera with an unusable sound track still shows its picture.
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
    // The handle, type and index are copied out first because Destroy ends in Reset, which clears
    // them.
    ChannelHandle h(channelHandle.handle, channelHandle.channelType, channelHandle.channelIndex);
    Destroy();
    return Init(rtspStreamInfoP, d, h);
}

// Does nothing for software decoding. On the hardware path it drops all frames still held, the
// pending one included, and leaves the decoder ready for new packets after a pause or a drain.
void DXVA2_Decoder::FlushDecoderBuffer() {
    if (!isHardwareDecoding || !videoCodecContext) return;
    // A build that failed after the hardware set-up leaves a context that was never opened.
    if (avcodec_is_open(videoCodecContext)) DrainAndFlush(videoCodecContext);
    draining = false;
    if (pendingFrame) av_frame_free(&pendingFrame);
}

// Feeds one packet and moves the newest frame it yields into the caller's frame. A packet that
// releases three frames answers the third; the first two are dropped, which keeps a live picture
// from falling behind. A null pkt sends nothing and only collects what is ready.
uint32_t DXVA2_Decoder::FFMPEGDecodeAsyn(AVFrame* frame, AVPacket* pkt, DecoderStreamInfo* d) {
    try {
        const uint32_t now = platform::GetTickCount();
        // The unsigned difference stays right when the 32-bit tick wraps: from 4294967000 to 1800
        // it gives 2096, which is over 2000 and flushes. A last tick of 0 means no packet has been
        // decoded yet.
        if (lastVideoDecodeTick != 0 && static_cast<uint32_t>(now - lastVideoDecodeTick) > 2000) FlushDecoderBuffer();
        lastVideoDecodeTick = now;
        const int camId = d ? d->cameraId : 0;
        if (pkt) {
            int r = avcodec_send_packet(videoCodecContext, pkt);
            if (r == AVERROR(EAGAIN)) {
                // Frames of the previous packet are still waiting: take them, then send again.
                AVFrame* f = av_frame_alloc();
                while (f && avcodec_receive_frame(videoCodecContext, f) >= 0) {
                    // Each frame taken replaces the one before, so only the newest survives.
                    // pendingFrame takes over f, and a fresh f is needed for the next round; the
                    // spare one is freed after the loop.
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
                // av_frame_move_ref expects an empty destination, so the older picture is released
                // first; otherwise its buffers would leak. The move also leaves frame blank for
                // the next receive.
                av_frame_unref(pendingFrame);
                av_frame_move_ref(pendingFrame, frame);
                continue;
            }
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            LogPlayer("avcodec_receive_frame() fail for camera = " + std::to_string(camId) + ", res =" + std::to_string(r), __LINE__);
            return DECODER_FAIL;
        }
        // pendingFrame may also come from the EAGAIN branch above, or from an earlier call that
        // failed after storing it, so a frame can be answered although this call received none.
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

// The caller owns the returned frame and must free it. The frame is non-null exactly when result
// is DECODER_OK.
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
        // Having no frame yet is normal, for instance while a decoder fills up. It counts as a
        // failure only when the call itself took more than 5000 ms: 5000 still gives
        // DECODER_NO_FRAME, 5001 gives DECODER_FAIL.
        result = static_cast<uint32_t>(platform::GetTickCount() - start) > 5000 ? DECODER_FAIL : DECODER_NO_FRAME;
        av_frame_free(&frame);
        return nullptr;
    } catch (...) {
        av_frame_free(&frame);
        result = DECODER_FAIL;
        return nullptr;
    }
}

// Hands out the frames left after the last packet, one per call, and the caller frees them. A
// decoder holding two frames with one more pending answers DECODER_OK three times and then
// DECODER_NO_FRAME. The pending frame goes first, as it left the decoder before the others.
AVFrame* DXVA2_Decoder::DrainFrame(uint32_t& result) {
    result = DECODER_FAIL;
    if (!videoCodecContext) return nullptr;
    if (pendingFrame) {
        AVFrame* f = pendingFrame;
        pendingFrame = nullptr;
        result = DECODER_OK;
        return f;
    }
    // The end-of-stream packet is sent once per drain; draining remembers that until
    // FlushDecoderBuffer or Reset clears it.
    if (!draining) {
        draining = true;
        const int r = avcodec_send_packet(videoCodecContext, nullptr);
        if (r < 0 && r != AVERROR_EOF) return nullptr;
    }
    return ReceiveFrame(videoCodecContext, result);
}

uint32_t DXVA2_Decoder::RenderFrame(DecoderStreamInfo* d, AVFrame* avFrame) {
    if (!isHardwareDecoding || !videoCodecContext || !avFrame) return DECODER_FAIL;
    const uint32_t r = dxva2_render(videoCodecContext, avFrame, d);
    if (r == DECODER_OK)
        if (HardwareFrameDrawn f = hardwareFrameDrawn.load()) f(avFrame);
    return r;
}

bool DXVA2_Decoder::SurfacesRanOut() const { return isHardwareDecoding && inputStream && inputStream->surfacesRanOut; }

// Brings window, renderer, scaler and texture in line with the frame, making only what is missing
// or no longer fits, so it is cheap to call for every frame. isNeedRestart is only ever set to
// true, so the caller must start it at false.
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
            // The handle may now stand for another window, so everything drawn through the old one
            // is dropped. Clearing the flag makes this happen once per request and not at every
            // frame.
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
            // Without a running SDL video part there is nothing to draw on. This answers false
            // without asking for a restart.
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
            // A stream that switches from 1920x1080 to 640x480, or changes its pixel format, needs
            // a new scaler and target image, since both are fixed to one size and format. A
            // missing scaler is tried again at each frame.
            if (!scaler || avFrame->width != scalerWidth || avFrame->height != scalerHeight || avFrame->format != scalerFormat) {
                if (scaledFrame) {
                    av_freep(&scaledFrame->data[0]);
                    av_frame_free(&scaledFrame);
                }
                if (scaler) sws_freeContext(scaler);
                // Source and target sizes are equal, so only the pixel format is converted, to the
                // planar form the texture takes. Fitting the picture to the window is left to
                // SDL_RenderCopy.
                scaler = sws_getContext(avFrame->width, avFrame->height, static_cast<AVPixelFormat>(avFrame->format),
                                        avFrame->width, avFrame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
                scalerWidth = avFrame->width;
                scalerHeight = avFrame->height;
                scalerFormat = avFrame->format;
                if (scaler) {
                    scaledFrame = av_frame_alloc();
                    if (!scaledFrame) throw std::runtime_error("frame allocation failed");
                    // With alignment 1 the rows are packed: a 1280x720 picture gets line sizes
                    // 1280, 640 and 640, which are later handed to SDL as pitches.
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
            // The size can match with no texture present, after an SDL restart or a failed
            // creation, so the pointer is checked as well.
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

// Returns true when the frame was drawn, or when drawing is paused but everything is ready for it.
// The window and texture are thus kept up to date during a pause, and only the upload and
// presentation are left out.
bool DXVA2_Decoder::RenderFrameCPU(AVFrame* avFrame, bool isPauseRender, bool& isNeedRestart) {
    try {
        if (!UpdateSDLRender(avFrame, isNeedRestart)) return false;
        if (isPauseRender) return true;
        std::lock_guard<std::recursive_mutex> g(SdlLock());
        int r;
        if (scaler) {
            sws_scale(scaler, avFrame->data, avFrame->linesize, 0, avFrame->height, scaledFrame->data, scaledFrame->linesize);
            // YV12 stores V before U, but this call takes the three planes as separate Y, U, V
            // arguments, so the YUV420P planes go in their own order.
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
    if (!d || !d->hasAudio) return;
    bool built = false;
    try {
        built = BuildAudio(d);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    // What was made before a failure is freed by Destroy.
    if (!built) d->hasAudio = false;
}

bool DXVA2_Decoder::BuildAudio(DecoderStreamInfo* d) {
    RTSPStreamInfo* a = d->audioStreamInfo.get();
    if (!a) return false;
    // During Init this lock is taken while the video record's lock is held. Code that needs both
    // must take them in the same order, or the two threads can deadlock.
    SmartLocker l(a->lock);
    if (!a->codecParameters) return false;
    const uint32_t codecId = static_cast<uint32_t>(a->codecID);
    if (!MakeCodecContext(*a, d, "audio ", audioCodec, audioCodecContext)) return false;
    int r;
    audioCodecContext->debug = 0;
    audioCodecContext->workaround_bugs = 1;
    if (audioCodecContext->sample_fmt == AV_SAMPLE_FMT_S16P) {
        audioCodecContext->sample_fmt = AV_SAMPLE_FMT_S16;
        // This is only a request to the decoder; packed samples are not guaranteed. The resampler
        // is therefore built after avcodec_open2, from the format the opened context reports.
        audioCodecContext->request_sample_fmt = AV_SAMPLE_FMT_S16;
    }
    r = avcodec_open2(audioCodecContext, audioCodec, nullptr);
    if (r < 0) {
        LogCommonBase(Fill("audio avcodec_open2() return {3}; codecID = {2}; camName = {0}; isMainStream = {1}", d, codecId, r), __LINE__);
        return false;
    }
    live::Out("audioCodecCtx->sample_fmt: " + std::to_string(static_cast<int>(audioCodecContext->sample_fmt)));
    live::Out(std::string("audioCodecCtx->codecID: ") + avcodec_get_name(audioCodecContext->codec_id));
    if (!BuildResampler(audioCodecContext->ch_layout, audioCodecContext->sample_fmt, audioCodecContext->sample_rate))
        return false;
    // A plain pointer that is not owned: d must outlive the sound decoding, as WaitForAudioQueue
    // reads its isPlaying flag and the log lines its name.
    audioStream = d;
    return true;
}

// The resampler from the given sound to the device's (any rate brought to 44100 Hz, so that sound
// keeps its speed and pitch); the one before is freed.
bool DXVA2_Decoder::BuildResampler(const AVChannelLayout& layout, int format, int rate) {
    // Freed first, so a failed rebuild leaves no resampler at all. PushAudioPacket then answers
    // false until the decoder is built again.
    if (resampler) swr_free(&resampler);
    // A layout of no known order (G.711 over RTSP) is the usual one of its channel count.
    AVChannelLayout in{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, layout.nb_channels);
    else if (av_channel_layout_copy(&in, &layout) < 0)
        return false;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* s = nullptr;
    int r = swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_S16, kAudioRate, &in, static_cast<AVSampleFormat>(format),
                                rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || !s || swr_init(s) < 0) {
        swr_free(&s);
        return false;
    }
    resampler = s;
    resamplerFormat = format;
    resamplerRate = rate;
    // Only the channel count is kept for the comparison in QueueAudioFrame; a layout that changes
    // with the same count keeps this resampler.
    resamplerChannels = layout.nb_channels;
    return true;
}

AVFrame* DXVA2_Decoder::DecodeAudioFrame(AVPacket* packet, uint32_t& ret) {
    ret = DECODER_FAIL;
    if (!audioCodecContext) return nullptr;
    const uint32_t now = platform::GetTickCount();
    if (lastAudioDecodeTick != 0 && static_cast<uint32_t>(now - lastAudioDecodeTick) > 2000) {
        // A long pause between packets: what the decoder still holds belongs to sound long gone.
        DrainAndFlush(audioCodecContext);
    }
    lastAudioDecodeTick = now;
    // A refused packet leaves ret at DECODER_FAIL. Without a packet nothing is sent and only a
    // waiting frame is asked for.
    if (packet && avcodec_send_packet(audioCodecContext, packet) < 0) return nullptr;
    return ReceiveAudioFrame(ret);
}

AVFrame* DXVA2_Decoder::ReceiveAudioFrame(uint32_t& ret) {
    return ReceiveFrame(audioCodecContext, ret);
}

bool DXVA2_Decoder::OpenAudioDevice() {
    SDL_AudioSpec want{};
    want.freq = kAudioRate;
    want.format = AUDIO_S16LSB;
    want.channels = kAudioChannels;
    want.samples = kAudioDeviceFrames;
    // No callback puts SDL into queue mode, which SDL_QueueAudio and SDL_GetQueuedAudioSize depend
    // on.
    want.callback = nullptr;
    SDL_AudioDeviceID id = 0;
    std::string error;
    {
        std::lock_guard<std::mutex> g(AudioDeviceLock());
        // The last argument 0 allows no deviation from want: SDL converts to the hardware's form
        // itself, so the byte counts computed here stay valid on any device.
        id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (id == 0) error = SDL_GetError();
        else SDL_PauseAudioDevice(id, 0);
    }
    if (id == 0) {
        // Tried again at every packet: written once per build.
        if (!audioOpenFailureLogged)
            LogCommonBase("SDL_OpenAudioDevice() fail; error = " + error + "; camName = " + (audioStream ? audioStream->camName : ""), __LINE__);
        audioOpenFailureLogged = true;
        if (AudioDeviceFailure f = audioDeviceFailure.load()) f(error.c_str());
        return false;
    }
    audioDeviceId = id;
    audioDeviceGeneration = sdlGeneration.load();
    isAudioDeviceOpened = true;
    return true;
}

void DXVA2_Decoder::CloseAudioDevice() {
    if (!isAudioDeviceOpened) return;
    // Cleared before the release, so a second call does nothing and the same id is not closed
    // twice.
    isAudioDeviceOpened = false;
    std::lock_guard<std::mutex> g(AudioDeviceLock());
    // After SDL_Quit the device is gone with it, and its id may name another one since.
    if (audioDeviceGeneration == sdlGeneration.load()) {
        SDL_ClearQueuedAudio(audioDeviceId);
        SDL_CloseAudioDevice(audioDeviceId);
    }
}

// Waits while more than bound bytes are queued. False when the stream stopped playing, or when
// the device stopped taking sound and was closed.
bool DXVA2_Decoder::WaitForAudioQueue(uint32_t bound) {
    if (!isAudioDeviceOpened) return false;
    uint32_t queued = SDL_GetQueuedAudioSize(audioDeviceId);
    uint32_t lastShrink = platform::GetTickCount();
    while (queued > bound) {
        // A missing isPlaying counts as playing. The check runs at every 1 ms round, so stopping a
        // stream does not have to wait for the queue to play out.
        if (audioStream && audioStream->isPlaying && !audioStream->isPlaying->load()) return false;
        SDL_Delay(1);
        const uint32_t now = platform::GetTickCount();
        const uint32_t q = SDL_GetQueuedAudioSize(audioDeviceId);
        // Each reading is compared with the one before. For 9000, 9000, 7000 bytes the second
        // leaves the stall clock running and the third restarts it, so a slow device is kept and
        // only one that takes nothing for kAudioStallMs is closed.
        if (q < queued) {
            lastShrink = now;
        } else if (static_cast<uint32_t>(now - lastShrink) >= kAudioStallMs) {
            LogCommonBase("audio device stopped playing: closed with " + std::to_string(q) +
                          " bytes queued; camName = " + (audioStream ? audioStream->camName : ""), __LINE__);
            CloseAudioDevice();
            return false;
        }
        queued = q;
    }
    return true;
}

bool DXVA2_Decoder::QueueAudioFrame(const AVFrame* frame) {
    // Sound whose form changed on the way (a decoder that settles its rate or channels only with its
    // first frames) gets a resampler of its own.
    if (frame->format != resamplerFormat || frame->sample_rate != resamplerRate ||
        frame->ch_layout.nb_channels != resamplerChannels) {
        if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0 ||
            !BuildResampler(frame->ch_layout, frame->format, frame->sample_rate))
            return false;
    }
    // An upper bound that includes samples the resampler still holds. A 20 ms frame of 160 samples
    // at 8000 Hz makes about 882 at 44100 Hz; with two channels of two bytes each that is 3528
    // bytes.
    const int room = swr_get_out_samples(resampler, frame->nb_samples);
    if (room < 0) return false;
    const int bytes = room * kAudioChannels * 2;
    if (bytes > audioBufferSize) {
        av_freep(&audioBuffer);
        // Set to 0 before allocating, so a failed av_malloc leaves pointer and size in agreement
        // and the next frame tries again.
        audioBufferSize = 0;
        audioBuffer = static_cast<uint8_t*>(av_malloc(bytes));
        if (!audioBuffer) return false;
        audioBufferSize = bytes;
    }
    uint8_t* out[1] = {audioBuffer};
    // extended_data also covers planar sound with more channels than the fixed data array can
    // hold.
    const int n = swr_convert(resampler, out, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n < 0) return false;
    // Two cases end the wait early. When the stream stopped playing, the device is still open and
    // the frame is dropped without an error; when the device stalled and was closed, the answer is
    // false.
    if (!WaitForAudioQueue(kAudioQueueBound)) return isAudioDeviceOpened;
    // SDL copies the bytes into its queue, so audioBuffer can be reused for the next frame at
    // once.
    if (n > 0 && SDL_QueueAudio(audioDeviceId, audioBuffer, static_cast<uint32_t>(n * kAudioChannels * 2)) != 0) return false;
    return true;
}

void DXVA2_Decoder::FinishAudio() {
    try {
        // A bound of 0 waits until all queued sound has been handed to the device, and still ends
        // early when the stream stops or the device stalls.
        WaitForAudioQueue(0);
    } catch (...) {
    }
}

bool DXVA2_Decoder::PushAudioPacket(AVPacket* packet) {
    if (!audioCodecContext || !resampler) return false;
    AVFrame* frame = nullptr;
    try {
        // The device is opened with the first packet, and again after a stall closed it. While
        // that fails, packets are given up before decoding.
        if (!isAudioDeviceOpened && !OpenAudioDevice()) return false;
        uint32_t ret = DECODER_FAIL;
        frame = DecodeAudioFrame(packet, ret);
        // A decoder that needs more packets before its first frame is normal, so this counts as
        // success.
        if (ret == DECODER_NO_FRAME) return true;
        if (ret != DECODER_OK) return false;
        // Every frame the packet gives is played, so that the next packet finds the decoder ready.
        bool queued = true;
        while (frame) {
            // After a failed frame the rest are still received and freed but no longer queued,
            // which empties the decoder for the next packet.
            if (queued && isAudioDeviceOpened) queued = QueueAudioFrame(frame);
            av_frame_free(&frame);
            frame = ReceiveAudioFrame(ret);
        }
        return queued;
    } catch (const std::exception& e) {
        LogCommonBase(e.what(), __LINE__);
    } catch (...) {
        LogCommonBase("Critical unknown exception", __LINE__);
    }
    // Reached only after an exception, when the frame in hand has not been freed yet. The rest of
    // the packet is dropped and the answer is still true.
    if (frame) av_frame_free(&frame);
    return true;
}
