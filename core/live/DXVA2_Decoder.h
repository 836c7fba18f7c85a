// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The decoder of one played stream: builds an FFmpeg video decoder on the processor or, through
// the graphics-adapter layer, bound to the adapter that shows the client's window; decodes one
// packet at a time; draws processor-decoded frames into the client's window with SDL; decodes the
// stream's sound on the processor and plays it on an SDL output device of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "live/StreamRecords.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
struct AVChannelLayout;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

class DecoderStreamInfo;
class InputStream;

// Decoder result codes shared with the callers.
enum DecoderResult : uint32_t {
    DECODER_OK = 0,
    DECODER_FAIL = 1,
    DECODER_NO_FRAME = 6,
    DECODER_DEVICE_LOST = 7,
    DECODER_ADAPTER_CANNOT_DECODE = 9,
};

class DXVA2_Decoder {
public:
    DXVA2_Decoder();
    DXVA2_Decoder(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* decoderStreamInfoP,
                  const ChannelHandle& channelHandle, uint32_t& result);
    ~DXVA2_Decoder();
    DXVA2_Decoder(const DXVA2_Decoder&) = delete;
    DXVA2_Decoder& operator=(const DXVA2_Decoder&) = delete;

    void Reset();
    void Destroy();
    uint32_t Init(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* decoderStreamInfoP,
                  const ChannelHandle& channelHandle);
    uint32_t ReInit(RTSPStreamInfo* rtspStreamInfoP, DecoderStreamInfo* decoderStreamInfoP);
    // One video packet: result 0 gives a frame the caller owns, 1 a failure, 6 no frame yet.
    AVFrame* DecodeFrame(DecoderStreamInfo* decoderStreamInfo, AVPacket* avPacket, uint32_t& result);
    // At the end of the stream: the frames the decoder still holds, one a call (the first call tells
    // the decoder that no packet follows). result 0 gives a frame the caller owns, 6 none is left,
    // 1 a failure. The decoder takes no packet after it.
    AVFrame* DrainFrame(uint32_t& result);
    // Draws a hardware-decoded frame: 0, 1 or 7.
    uint32_t RenderFrame(DecoderStreamInfo* decoderStreamInfo, AVFrame* avFrame);
    bool RenderFrameCPU(AVFrame* avFrame, bool isPauseRender, bool& isNeedRestart);
    bool UpdateSDLRender(AVFrame* avFrame, bool& isNeedRestart);
    // Destroys the SDL window, renderer, texture and the drawing scaler (when the stream ends).
    void DestroyDrawing();

    // Sound. InitAudio builds the audio decoder and the resampler at the end of every build that
    // succeeded, and clears hasAudio when it cannot. DecodeAudioFrame: ret 0 gives a frame the
    // caller owns, 6 no sound yet, 1 a failure. PushAudioPacket decodes the packet and queues all
    // of its sound on the stream's output device, opening the device first when none is open;
    // the packet stays the caller's. Any thread that plays one stream may call them (live view
    // and playback alike), one thread per decoder.
    void InitAudio(DecoderStreamInfo* decoderStreamInfoP);
    AVFrame* DecodeAudioFrame(AVPacket* packet, uint32_t& ret);
    bool PushAudioPacket(AVPacket* packet);
    // At the end of a stream: waits until the device has played what is queued, unless the stream
    // stops playing or the device stops taking sound.
    void FinishAudio();

    // The output every stream plays on: 44100 Hz, signed 16-bit, stereo, a device buffer of 4096
    // sample frames. The reader waits while more than one device buffer is queued.
    static constexpr int kAudioRate = 44100;
    static constexpr int kAudioChannels = 2;
    static constexpr int kAudioDeviceFrames = 4096;
    static constexpr uint32_t kAudioQueueBound = kAudioDeviceFrames * kAudioChannels * 2;
    // A device whose queue has not shrunk for this long has stopped playing: it is closed.
    static constexpr uint32_t kAudioStallMs = 2000;
    // Told the SDL error (on the reader's thread) each time an output device cannot be opened.
    using AudioDeviceFailure = void (*)(const char* error);
    static std::atomic<AudioDeviceFailure> audioDeviceFailure;
    // Told every frame that RenderFrame drew (on the reader's thread): one that keeps a reference
    // keeps the frame's surface in use, as a renderer that presents later would.
    using HardwareFrameDrawn = void (*)(const AVFrame* frame);
    static std::atomic<HardwareFrameDrawn> hardwareFrameDrawn;
    // A hardware decoder that found none of its surfaces free: the stream holds more pictures than
    // the decoder has, and decoding it on the adapter ends the same way each time.
    bool SurfacesRanOut() const;

    bool IsBuilt() const { return videoCodecContext != nullptr; }
    void* Window() const { return channelHandle.handle; }
    const ChannelHandle& DecoderChannel() const { return channelHandle; }

    bool isHardwareDecoding = false;
    uint32_t lastVideoDecodeTick = 0;
    uint32_t lastAudioDecodeTick = 0;
    SDL_Window* sdlWindow = nullptr;
    SDL_Renderer* sdlRenderer = nullptr;
    SDL_Texture* sdlTexture = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* scaledFrame = nullptr;
    uint64_t streamID = 0;
    const AVCodec* videoCodec = nullptr;
    AVCodecContext* videoCodecContext = nullptr;
    const AVCodec* audioCodec = nullptr;
    AVCodecContext* audioCodecContext = nullptr;
    ChannelHandle channelHandle;
    bool isAudioDeviceOpened = false;
    SwrContext* resampler = nullptr;
    uint32_t audioDeviceId = 0;

    // The SDL start that the drawing objects belong to: SDL_Quit ends them itself.
    static std::atomic<uint64_t> sdlGeneration;

private:
    uint32_t FFMPEGDecodeAsyn(AVFrame* frame, AVPacket* pkt, DecoderStreamInfo* decoderStreamInfo);
    void FlushDecoderBuffer();
    bool BuildAudio(DecoderStreamInfo* decoderStreamInfo);
    bool BuildResampler(const AVChannelLayout& layout, int format, int rate);
    AVFrame* ReceiveAudioFrame(uint32_t& ret);
    bool OpenAudioDevice();
    void CloseAudioDevice();
    bool QueueAudioFrame(const AVFrame* frame);
    bool WaitForAudioQueue(uint32_t bound);

    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
    uint64_t drawingGeneration = 0;
    InputStream* inputStream = nullptr;  // the hardware context record of a hardware decoder
    AVFrame* pendingFrame = nullptr;
    bool draining = false;  // the end of the stream was sent to the decoder
    // The stream whose sound is played (names for the log, and its play flag: the wait for room on
    // the device ends when the stream stops playing).
    const DecoderStreamInfo* audioStream = nullptr;
    uint64_t audioDeviceGeneration = 0;
    bool audioOpenFailureLogged = false;
    int resamplerFormat = -1, resamplerRate = 0, resamplerChannels = 0;  // the sound the resampler takes
    uint8_t* audioBuffer = nullptr;
    int audioBufferSize = 0;
};
