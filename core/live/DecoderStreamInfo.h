// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The decoding context of one played stream: its decoder, its stream records and the per-stream
// settings that the decoder, the read loop and plate recognition read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "live/DXVA2_Decoder.h"
#include "live/StreamRecords.h"

struct VAProcessingRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

class DecoderStreamInfo {
public:
    DecoderStreamInfo();
    ~DecoderStreamInfo();
    DecoderStreamInfo(const DecoderStreamInfo&) = delete;
    DecoderStreamInfo& operator=(const DecoderStreamInfo&) = delete;

    void Destroy();
    void DestroyDecoder();
    void DestroyRTSPStreamInfo();
    // Builds the decoder for the window unless it is built for that window already: 0, 1 or 9.
    uint32_t UpdateDecoder(RTSPStreamInfo* rtspStreamInfo, const ChannelHandle& channelHandle);
    uint32_t ReInitDecoder(RTSPStreamInfo* rtspStreamInfo, const ChannelHandle& channelHandle, bool forceReInit);
    bool IsDecoderInit() const;

    std::unique_ptr<DXVA2_Decoder> decoder;
    bool isMainStream = false;
    bool hasAudio = false;
    std::unique_ptr<RTSPStreamInfo> videoStreamInfo;
    std::unique_ptr<RTSPStreamInfo> audioStreamInfo;
    char serverName[256] = {0};
    char camName[256] = {0};
    int32_t cameraId = 0;
    // Written by client threads (window updates) and read by the play thread.
    std::atomic<int32_t> vaIndex{0};
    std::atomic<bool> enableDetectPlate{true};
    std::atomic<bool> isRenderFrame{true};
    std::atomic<bool> isUseGPU;
    std::atomic<int32_t> vaProcessingTime{200};
    int32_t vaProcessAreaTop = 50;
    // The flag of whoever plays the stream (the live player's running flag): when it turns false,
    // a reader waiting for room on the sound device stops waiting. nullptr: the wait never ends early.
    const std::atomic<bool>* isPlaying = nullptr;
    VAProcessingRect vaProcessingShapeRect;

    // Without a window the decoder is still built for processor decoding and nothing is drawn
    // (a client that only wants events, plate reading or recording); see UpdateDecoder.
    static inline std::atomic<bool> allowWindowlessDecoding{true};
};
