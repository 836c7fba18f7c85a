// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The records that carry one stream's decoding state between its reader and its decoder: one
// elementary stream's codec parameters, and the client window a stream is drawn into.
#pragma once

#include <cstdint>

#include "platform/MyCriticalSection.h"

struct AVCodecParameters;

class RTSPStreamInfo {
public:
    RTSPStreamInfo();
    ~RTSPStreamInfo();
    RTSPStreamInfo(const RTSPStreamInfo&) = delete;
    RTSPStreamInfo& operator=(const RTSPStreamInfo&) = delete;

    // Releases the held copy; streamID becomes 0, the codec id and size stay.
    void DestroyAVCodecParameters();
    // Takes a copy of avCodecParameters as version streamID unless that version is held already.
    void UpdateAVCodecParameters(const AVCodecParameters* avCodecParameters, uint64_t streamID);
    // Gives dst a full copy of this record unless this one is empty or dst holds the version.
    void CopyTo(RTSPStreamInfo* dst);

    MyCriticalSection lock{4000};
    AVCodecParameters* codecParameters = nullptr;
    int32_t codecID = 0;
    uint64_t streamID = 0;
    int16_t width = 0;
    int16_t height = 0;

private:
    void DestroyLocked();
};

class ChannelHandle {
public:
    ChannelHandle() = default;
    ChannelHandle(void* handle, int32_t channelType, int32_t channelIndex)
        : handle(handle), channelType(channelType), channelIndex(channelIndex) {}
    ~ChannelHandle() = default;

    // Copies handle, type, index and needReset; the adapter index and texture size stay.
    void CopyFrom(const ChannelHandle& src);
    // No window, type 0, index -1, needReset; the adapter index and texture size stay.
    void Reset();
    // The graphics adapter showing the window: -1 when the window is on no monitor or no adapter
    // is known, 0 when its monitor belongs to no known adapter.
    int32_t GetAdapterIndexFromHandle() const;

    void* handle = nullptr;
    int32_t channelType = 0;
    int32_t channelIndex = -1;
    int32_t adapterIndex = -1;
    bool needReset = true;
    int32_t textureWidth = 0;
    int32_t textureHeight = 0;
};

// A zoom position of a channel for the client's own use; nothing in the system reads it.
namespace Zelmor_ALPR_Core {
class ChannelZoomParamCS {
public:
    int32_t X = 0;
    int32_t Y = 0;
    float ZoomFactor = 1.0f;
    void Reset() { X = 0; Y = 0; ZoomFactor = 1.0f; }
};
}  // namespace Zelmor_ALPR_Core
