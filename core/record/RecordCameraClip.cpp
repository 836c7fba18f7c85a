// Floor 3, record/ (includes platform, base).
// The motion clip writer of RecordCamera: a span of the ring, chosen by tick, copied into a
// container file. The range is chosen and its packets are taken as new references under the lock;
// everything that touches the disk runs outside it, so the live push never waits for a clip.
#include <algorithm>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "record/PacketMuxer.h"
#include "record/RecordCamera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

namespace {

std::string CameraText(int32_t cameraId) { return ", cameraId = " + std::to_string(cameraId); }

void LogMuxerFailure(const PacketMuxer& m, int32_t cameraId) {
    std::string msg = std::string("save_record_file:") + m.failed_call() + " error" + CameraText(cameraId);
    if (m.failed_has_ret()) msg += ", ret = " + std::to_string(m.failed_ret());
    if (std::string(m.failed_call()) == "avformat_new_stream") msg += std::string(", codec = ") + m.codec_name();
    ZLOG(msg);
}

struct TakenPackets {
    std::vector<AVPacket*> packets;
    ~TakenPackets() {
        for (AVPacket*& p : packets) av_packet_free(&p);
    }
};

struct OwnedPar {
    AVCodecParameters* p = avcodec_parameters_alloc();
    ~OwnedPar() { avcodec_parameters_free(&p); }
};

// Presentation positions, in frames from the clip's first packet, for packets given in decode
// order. Every packet lasts one frame; inside each key-frame interval the packets are shown in the
// order of their recorded pts, and all positions are moved by the stream's reorder depth so that
// none comes before its decode position. Without reordering (or without recorded pts) a packet is
// shown at its decode position.
std::vector<int64_t> PresentationOrder(const std::vector<AVPacket*>& pk) {
    const size_t n = pk.size();
    std::vector<int64_t> rank(n);
    size_t a = 0;
    while (a < n) {
        size_t b = a + 1;
        while (b < n && pk[b]->flags != AV_PKT_FLAG_KEY) ++b;
        std::vector<size_t> order(b - a);
        std::iota(order.begin(), order.end(), a);
        const bool havePts = std::all_of(order.begin(), order.end(), [&](size_t i) { return pk[i]->pts != AV_NOPTS_VALUE; });
        if (havePts)
            std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return pk[x]->pts < pk[y]->pts; });
        for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int64_t>(a + r);
        a = b;
    }
    int64_t depth = 0;
    for (size_t i = 0; i < n; ++i) depth = std::max(depth, static_cast<int64_t>(i) - rank[i]);
    for (int64_t& r : rank) r += depth;
    return rank;
}

}  // namespace

bool RecordCamera::motion_record(const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds) {
    try {
        if (!enableMotionRecord.load()) return true;
        int32_t start = -1, end = -1;
        uint64_t startSeq = 0;
        {
            SmartLocker lk(lock_);
            if (!isInitialized_ || writeIndex_ == -1) return false;
            const int32_t newest = writeIndex_;
            auto at = [&](int32_t i) -> const RecordAVPacketData& { return packetRing_[static_cast<size_t>(i)]; };
            if (at(newest).tick < endTimeSeconds) end = newest;
            for (int32_t i = newest;;) {
                i = i == 0 ? ringSize_ - 1 : i - 1;
                if (i == newest) break;
                const RecordAVPacketData& s = at(i);
                if (!s.isValid) break;
                if (end == -1) {
                    if (!s.isAudio && s.tick <= endTimeSeconds) end = i;
                    continue;
                }
                if (s.paramIndex != at(end).paramIndex) {
                    start = i + 1 == ringSize_ ? 0 : i + 1;
                    break;
                }
                if (s.tick <= startTimeSeconds) {
                    start = i;
                    break;
                }
            }
            if (start != -1) startSeq = at(start).sequence;
        }
        if (GlobalVedi::VediFunctions::IsWriteDebugLog.load())
            ZLOG("Record startIndex = " + std::to_string(start) + ", endIndex = " + std::to_string(end) +
                 ", camera=" + std::to_string(cameraId.load()));
        if (start == -1 || end == -1 || start == end) return false;
        return save_clip(recordFileName, start, end, startSeq);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return false;
    }
}

bool RecordCamera::save_record_file_mp4(const char* recordFileName, int32_t startAVPacketIndex, int32_t endAVPacketIndex) {
    try {
        return save_clip(recordFileName, startAVPacketIndex, endAVPacketIndex, 0);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return false;
    }
}

bool RecordCamera::save_clip(const char* recordFileName, int32_t start, int32_t end, uint64_t startSequence) {
    const int32_t id = cameraId.load();
    if (clipBeforeTake) clipBeforeTake();
    if (!recordFileName) return false;

    OwnedPar par;
    if (!par.p) throw std::bad_alloc();
    int32_t fps = 25;
    bool overwritten = false;
    TakenPackets taken;
    {
        SmartLocker lk(lock_);
        if (!isInitialized_) return false;
        const bool inRing = start >= 0 && start < ringSize_ && end >= 0 && end < ringSize_ && start != end;
        const RecordAVPacketData* first = inRing ? &packetRing_[static_cast<size_t>(start)] : nullptr;
        const bool haveParam = first && first->isValid && first->paramIndex >= 0 && first->paramIndex < kParamSlots;
        const AVCodecParameters* vp =
            haveParam ? codecParamSlots_[static_cast<size_t>(first->paramIndex)].videoCodecPar : nullptr;
        if (!vp || vp->width == 0 || vp->height == 0) {
            ZLOG("save_record_file not found avCodecParam, cameraId = " + std::to_string(id));
            return false;
        }
        if (avcodec_parameters_copy(par.p, vp) < 0) throw std::bad_alloc();
        fps = codecParamSlots_[static_cast<size_t>(first->paramIndex)].fps;
        if (startSequence == 0) startSequence = first->sequence;

        // Slot k of the range must still hold push number startSequence + k: a slot emptied
        // (reconnect) or overwritten (the ring wrapped) since the range was chosen ends the write.
        const int32_t count = start < end ? end - start : ringSize_ - start + end;
        taken.packets.reserve(static_cast<size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            const RecordAVPacketData& s = packetRing_[static_cast<size_t>((start + k) % ringSize_)];
            if (!s.isValid || !s.packet || s.sequence != startSequence + static_cast<uint64_t>(k)) {
                overwritten = true;
                break;
            }
            if (s.isAudio) continue;
            // The clip begins with a key frame.
            if (taken.packets.empty() && s.packet->flags != AV_PKT_FLAG_KEY) continue;
            AVPacket* ref = av_packet_clone(s.packet);
            if (!ref) throw std::bad_alloc();
            taken.packets.push_back(ref);
        }
    }
    if (overwritten) {
        ZLOG("save_record_file: range overwritten" + CameraText(id));
        return false;
    }
    if (fps <= 0) fps = 25;

    PacketMuxer mux;
    if (!mux.open(recordFileName, par.p, AVRational{1, fps})) {
        LogMuxerFailure(mux, id);
        return false;
    }
    if (taken.packets.empty()) {
        mux.abandon();
        ZLOG("save_record_file: no key frame in the range" + CameraText(id));
        return false;
    }
    // Uniform timing: one frame duration per packet, whatever the capture ticks were.
    int64_t frame = av_rescale_q(1, AVRational{1, fps}, mux.stream_time_base());
    if (frame <= 0) frame = 1;
    const std::vector<int64_t> shown = PresentationOrder(taken.packets);
    for (size_t i = 0; i < taken.packets.size(); ++i) {
        AVPacket* p = taken.packets[i];
        p->dts = static_cast<int64_t>(i) * frame;
        p->pts = shown[i] * frame;
        p->duration = frame;
        if (!mux.write(p)) {
            LogMuxerFailure(mux, id);
            return false;
        }
    }
    if (!mux.finish()) {
        LogMuxerFailure(mux, id);
        return false;
    }
    return true;
}
