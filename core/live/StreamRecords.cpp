// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/StreamRecords.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "live/AdapterManagement.h"
#include "platform/GpuPlatform.h"

// Keeps a stream's codec parameters under a version number, and the window that a channel is drawn
// into. In RTSPStreamInfo streamID is that version, and 0 means that no parameters are held.
// UpdateAVCodecParameters fills a record and CopyTo hands it to another one, and both skip the
// work when the version is already there. DestroyLocked expects its caller to hold the lock.
RTSPStreamInfo::RTSPStreamInfo() = default;

RTSPStreamInfo::~RTSPStreamInfo() { DestroyAVCodecParameters(); }

void RTSPStreamInfo::DestroyLocked() {
    if (codecParameters) avcodec_parameters_free(&codecParameters);
    codecParameters = nullptr;
    streamID = 0;
}

void RTSPStreamInfo::DestroyAVCodecParameters() {
    SmartLocker l(lock);
    DestroyLocked();
}

void RTSPStreamInfo::UpdateAVCodecParameters(const AVCodecParameters* avCodecParameters, uint64_t id) {
    SmartLocker l(lock);
    // The version alone is compared, not the content, so changed parameters need a new id to be
    // taken over.
    if (id == streamID) return;
    DestroyLocked();
    if (!avCodecParameters) return;
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (!copy) return;
    if (avcodec_parameters_copy(copy, avCodecParameters) < 0) {
        avcodec_parameters_free(&copy);
        return;
    }
    // The fields are set after the copy has succeeded. A failure above leaves streamID at 0, so
    // the next call with the same id tries again.
    codecParameters = copy;
    streamID = id;
    codecID = copy->codec_id;
    width = static_cast<int16_t>(copy->width);
    height = static_cast<int16_t>(copy->height);
}

void RTSPStreamInfo::CopyTo(RTSPStreamInfo* dst) {
    if (!dst || dst == this) return;
    SmartLocker l(lock);
    if (streamID == 0) return;
    SmartLocker ld(dst->lock);
    // The target's version is read under the target's own lock, which is taken after the source's
    // and held until the copy is complete.
    if (dst->streamID == streamID) return;
    dst->DestroyLocked();
    dst->codecID = codecID;
    dst->streamID = streamID;
    dst->width = width;
    dst->height = height;
    if (codecParameters) {
        AVCodecParameters* copy = avcodec_parameters_alloc();
        if (copy && avcodec_parameters_copy(copy, codecParameters) >= 0) {
            dst->codecParameters = copy;
        } else {
            if (copy) avcodec_parameters_free(&copy);
            dst->streamID = 0;  // keep the record's rule: no parameters, no version
        }
    }
}

void ChannelHandle::CopyFrom(const ChannelHandle& src) {
    handle = src.handle;
    channelType = src.channelType;
    channelIndex = src.channelIndex;
    needReset = src.needReset;
}

void ChannelHandle::Reset() {
    handle = nullptr;
    channelType = 0;
    channelIndex = -1;
    needReset = true;
}

int32_t ChannelHandle::GetAdapterIndexFromHandle() const {
    platform::MonitorHandle monitor = platform::CurrentGpuPlatform().MonitorFromWindow(handle);
    // Without a monitor there is nothing to look up, and -1 is returned before the adapter list is
    // asked.
    if (monitor == 0) return -1;
    return AdapterManagement::FindAdapterIndex(monitor);
}
