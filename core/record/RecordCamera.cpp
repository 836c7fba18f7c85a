// Floor 3, record/ (includes platform, base).
#include "record/RecordCamera.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "base/Log.h"
#include "platform/Platform.h"
#include "record/RecordAV.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

using namespace record_file;

namespace {

// Local minutes since 1970 of a local date and time: consecutive minutes differ by exactly 1,
// across hours, days and months.
int64_t MinuteKey(const platform::LocalDateTime& t) {
    using namespace std::chrono;
    // Example: 1970-01-01 23:59 gives 0 * 1440 + 1439 = 1439, and 00:00 of the next day gives 1 *
    // 1440 = 1440.
    year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    int64_t days = sys_days(ymd).time_since_epoch().count();
    return days * 1440 + t.hour * 60 + t.minute;
}

std::string Prefix(int32_t cameraId) { return "Record camera " + std::to_string(cameraId); }

// Shared by every camera in the process; atomic, so it can be replaced while another thread is
// writing.
std::atomic<RecordCamera::WriteFunction> g_writeFunction{&::writev};

// Writes all pieces, going on after short writes, and changes the iov array as it goes, so the
// caller cannot use it again. Example: with pieces of 100 and 500 bytes and a write of 250, the
// first piece is dropped and the second moves on by 150, leaving 350.
bool WriteAllV(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        ssize_t r = g_writeFunction.load()(fd, iov, count);
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too; otherwise a descriptor that takes nothing would
        // keep the loop going forever.
        if (r <= 0) return false;
        size_t done = static_cast<size_t>(r);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    struct iovec one = {const_cast<uint8_t*>(p), n};
    // An empty buffer must not reach WriteAllV, where the resulting 0 would count as a failure.
    return n == 0 || WriteAllV(fd, &one, 1);
}

// Makes a rename in folder last across a power cut.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Examples: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file is already synced and renamed by now, so a failure here is not
    // reported.
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// One record taken from the ring for a file: its header image and a reference to its packet.
struct TakenRecord {
    // The write list points straight into this array, so the vector of taken records must not grow
    // or move while the file is written.
    std::array<uint8_t, kRecordHeaderSize> header;
    AVPacket* packet = nullptr;
};

// The struct has no destructor that frees its packet, because push_back copies it and both copies
// hold the same pointer. Whoever owns the vector calls this instead.
void FreeTaken(std::vector<TakenRecord>& taken) {
    for (TakenRecord& t : taken) av_packet_free(&t.packet);
    taken.clear();
}

}  // namespace

RecordCamera::RecordCamera() = default;

// Takes no lock, so calls on other threads must have ended before the object goes.
RecordCamera::~RecordCamera() {
    for (RecordAVPacketData& s : packetRing_) empty_slot(s);
    for (RecordAVCodecParamData& p : codecParamSlots_) {
        avcodec_parameters_free(&p.videoCodecPar);
        avcodec_parameters_free(&p.audioCodecPar);
    }
}

// Runs its work once; add_avcodec_param calls it each time while already holding lock_, so the
// lock must allow the same thread to enter again. Until it has succeeded, both push methods drop
// their packets.
void RecordCamera::initialize() {
    SmartLocker lk(lock_);
    if (isInitialized_) return;
    codecParamSlots_.assign(kParamSlots, RecordAVCodecParamData{});
    for (int32_t i = 0; i < kParamSlots; ++i) {
        codecParamSlots_[i].videoCodecPar = avcodec_parameters_alloc();
        codecParamSlots_[i].audioCodecPar = avcodec_parameters_alloc();
        codecParamSlots_[i].slotIndex = i;
        if (!codecParamSlots_[i].videoCodecPar || !codecParamSlots_[i].audioCodecPar) throw std::bad_alloc();
    }
    packetRing_.assign(static_cast<size_t>(ringSize_), RecordAVPacketData{});
    // Set last, so an allocation failure above leaves the camera uninitialized.
    isInitialized_ = true;
}

// Leaves paramIndex and secondOfDay at their old values; they mean nothing while isValid is false.
void RecordCamera::empty_slot(RecordAVPacketData& s) {
    if (s.isValid || s.packet) av_packet_free(&s.packet);  // drops the reference, then frees
    s.packet = nullptr;
    s.isValid = false;
    s.isAudio = false;
    s.tick = 0;
    s.sequence = 0;
}

// Frees only the extradata and keeps the two structures, which the destructor or the next
// add_avcodec_param releases.
void RecordCamera::empty_param_slot(RecordAVCodecParamData& p) {
    for (AVCodecParameters* par : {p.videoCodecPar, p.audioCodecPar}) {
        if (!par) continue;
        av_freep(&par->extradata);
        par->extradata_size = 0;
    }
    p.hasAudio = false;
}

// Puts the parameters in the next of kParamSlots slots, going round. Packets pushed afterwards
// carry that slot's index, so parameters can change while older packets in the ring still refer to
// their own slot. No exception leaves this method; it ends up in the log.
void RecordCamera::add_avcodec_param(const AVCodecParameters* videoCodec, const AVCodecParameters* audioCodec,
                                     int32_t fps) {
    try {
        SmartLocker lk(lock_);
        initialize();
        check_record_toggle();
        paramIndex_ = paramIndex_ + 1;
        if (paramIndex_ == kParamSlots) paramIndex_ = 0;
        RecordAVCodecParamData& p = codecParamSlots_[static_cast<size_t>(paramIndex_)];
        empty_param_slot(p);
        p.slotIndex = paramIndex_;
        // A fresh copy replaces the whole structure, with an own padded copy of the extradata.
        avcodec_parameters_free(&p.videoCodecPar);
        p.videoCodecPar = avcodec_parameters_alloc();
        if (!p.videoCodecPar) throw std::bad_alloc();
        if (videoCodec && avcodec_parameters_copy(p.videoCodecPar, videoCodec) < 0)
            throw std::runtime_error("copying the video codec parameters failed");
        if (audioCodec) {
            avcodec_parameters_free(&p.audioCodecPar);
            p.audioCodecPar = avcodec_parameters_alloc();
            if (!p.audioCodecPar) throw std::bad_alloc();
            if (avcodec_parameters_copy(p.audioCodecPar, audioCodec) < 0)
                throw std::runtime_error("copying the audio codec parameters failed");
            p.hasAudio = true;
        } else {
            // audioCodecPar keeps its earlier fields in this case, so hasAudio must be checked
            // before it is read.
            p.hasAudio = false;
        }
        p.fps = fps;
        update_enable_audio(p.hasAudio);
    } catch (const std::exception& e) {
        ZLOG(Prefix(cameraId) + ": add_avcodec_param: " + e.what());
    } catch (...) {
    }
}

// The first switch to audio replaces the ring with one of kRingSizeAudio slots, dropping every
// packet held. Switching audio off changes only the flag and keeps that ring size.
void RecordCamera::update_enable_audio(bool enableAudio) {
    SmartLocker lk(lock_);
    if (enableAudio == enableAudio_) return;
    if (enableAudio && isInitialized_ && ringSize_ != kRingSizeAudio) {
        for (RecordAVPacketData& s : packetRing_) empty_slot(s);
        packetRing_.clear();
        packetRing_.resize(static_cast<size_t>(kRingSizeAudio));
        ringSize_ = kRingSizeAudio;
        // Every index and minute range referred to the old ring, so all of them go with it.
        writeIndex_ = -1;
        fromIndex_ = toIndex_ = -1;
        completedMinuteKey_ = -1;
        release_record();
    }
    enableAudio_ = enableAudio;
}

// Moves to the next slot and frees the packet it held, which after a full round is the oldest. If
// fill_slot then throws, the slot stays invalid.
int32_t RecordCamera::advance_ring() {
    writeIndex_ = writeIndex_ + 1;
    if (writeIndex_ >= ringSize_) writeIndex_ = 0;
    empty_slot(packetRing_[static_cast<size_t>(writeIndex_)]);
    return writeIndex_;
}

void RecordCamera::fill_slot(int32_t index, const AVPacket* pkt, bool isAudio) {
    RecordAVPacketData& s = packetRing_[static_cast<size_t>(index)];
    // The clone takes its own reference, so the caller may release its packet after the push.
    s.packet = av_packet_clone(pkt);
    if (!s.packet) throw std::bad_alloc();
    s.paramIndex = paramIndex_;
    // deltaMs in the file comes from differences of this tick, not from the local time.
    s.tick = platform::GetTickCount64();
    s.isValid = true;
    s.isAudio = isAudio;
    // Audio and video share one push number, so neighbouring slots hold neighbouring numbers.
    // record_camera_proc relies on this to notice slots that newer packets have taken over.
    s.sequence = nextSequence_++;
}

// Drops both the minute in progress and the completed one, so the next video packet starts a new
// minute and the next file waits for a key frame.
void RecordCamera::forget_minute() {
    release_record();
    fromIndex_ = toIndex_ = -1;
    completedMinuteKey_ = -1;
}

// enableRecordCamera is also read without the lock; bookkeepingOn_ is the value the minute state
// was built with. Any change, on or off, forgets that state, so no file spans a time when
// recording was off. Call with the lock held.
void RecordCamera::check_record_toggle() {
    bool on = enableRecordCamera.load(std::memory_order_relaxed);
    if (on != bookkeepingOn_) {
        forget_minute();
        bookkeepingOn_ = on;
    }
}

void RecordCamera::set_enable_record_camera(bool on) {
    SmartLocker lk(lock_);
    enableRecordCamera.store(on, std::memory_order_relaxed);
    check_record_toggle();
}

// Stores the packet in the ring and, while recording is on, tracks the minutes. It is video that
// closes a minute: the first packet whose local minute differs ends the old range and opens the
// next.
void RecordCamera::push_video_packet(const AVPacket* avPacket) {
    try {
        SmartLocker lk(lock_);
        if (!isInitialized_ || !avPacket) return;
        check_record_toggle();
        int32_t idx = advance_ring();
        fill_slot(idx, avPacket, false);
        // The ring is filled even with recording off; only the minute tracking stops.
        if (!bookkeepingOn_) return;
        platform::LocalDateTime t = platform::GetLocalTime();
        RecordAVPacketData& s = packetRing_[static_cast<size_t>(idx)];
        // After a reset the minute starts at the first video packet, so the first range may cover
        // only part of a minute.
        if (minuteStartIndex_ == -1) {
            minuteStartIndex_ = writeIndex_;
            minuteStartSeq_ = s.sequence;
        }
        s.secondOfDay = (t.hour * 60 + t.minute) * 60 + t.second;
        int64_t key = MinuteKey(t);
        if (currentMinute_ == -1) {
            currentMinute_ = t.minute;
            currentMinuteKey_ = key;
        } else if (key != currentMinuteKey_) {
            // The range runs from fromIndex_ up to but not including toIndex_, as this packet
            // already belongs to the new minute. Comparing keys rather than t.minute also catches
            // a jump from 10:15 to 11:15 and a clock set back.
            toIndex_ = writeIndex_;
            fromIndex_ = minuteStartIndex_;
            completedFromSeq_ = minuteStartSeq_;
            completedToSeq_ = s.sequence;
            completedMinuteKey_ = currentMinuteKey_;
            minuteStartIndex_ = writeIndex_;
            minuteStartSeq_ = s.sequence;
            currentMinute_ = t.minute;
            currentMinuteKey_ = key;
        }
    } catch (const std::exception& e) {
        ZLOG(Prefix(cameraId) + ": push_video_packet: " + e.what());
    } catch (...) {
    }
}

// Does no minute tracking: audio belongs to a file purely by its place in the ring. Audio that
// arrives after 10:16 began but before the first video of 10:16 therefore goes into the file for
// 10:15.
void RecordCamera::push_audio_packet(const AVPacket* avPacket) {
    try {
        SmartLocker lk(lock_);
        if (!isInitialized_ || !avPacket) return;
        int32_t idx = advance_ring();
        fill_slot(idx, avPacket, true);
    } catch (const std::exception& e) {
        ZLOG(Prefix(cameraId) + ": push_audio_packet: " + e.what());
    } catch (...) {
    }
}

// Empties the camera but keeps the ring and the parameter structures, so isInitialized_ stays
// true. Packets pushed before the next add_avcodec_param carry paramIndex -1, and
// record_camera_proc refuses a range that starts with one.
void RecordCamera::release() {
    SmartLocker lk(lock_);
    for (RecordAVCodecParamData& p : codecParamSlots_) empty_param_slot(p);
    for (RecordAVPacketData& s : packetRing_) empty_slot(s);
    paramIndex_ = -1;
    writeIndex_ = -1;
    fromIndex_ = toIndex_ = -1;
    completedMinuteKey_ = -1;
    release_record();
}

// Resets the minute in progress and the saved key frame but leaves the completed range;
// forget_minute and release clear that one themselves. With currentMinute_ at -1,
// record_camera_proc writes nothing until another video packet arrives.
void RecordCamera::release_record() {
    SmartLocker lk(lock_);
    waitKeyFrame_ = true;
    lastIFramePacket_.payload.clear();
    lastIFramePacket_.payload.shrink_to_fit();
    lastIFramePacket_.image = PacketImage();
    minuteStartIndex_ = -1;
    minuteStartSeq_ = 0;
    lastWriteTick_ = 0;
    currentMinute_ = -1;
    currentMinuteKey_ = -1;
}

bool RecordCamera::get_current_time(TimeRecordHeader& timeRec) {
    platform::LocalDateTime t = platform::GetLocalTime();
    timeRec.hour = t.hour;
    timeRec.minute = t.minute;
    timeRec.second = t.second;
    return true;
}

RecordCamera::State RecordCamera::state() {
    SmartLocker lk(lock_);
    return State{paramIndex_, writeIndex_, currentMinute_, minuteStartIndex_, fromIndex_, toIndex_, ringSize_,
                 waitKeyFrame_, isInitialized_, enableAudio_, lastWriteTick_, lastIFramePacket_.image.size,
                 completedMinuteKey_};
}

RecordCamera::SlotView RecordCamera::slot(int32_t index) {
    SmartLocker lk(lock_);
    // An index outside the ring returns this initial view. Values are copied out rather than
    // pointers, so a view stays usable after its slot is filled again.
    SlotView v{};
    if (index < 0 || index >= static_cast<int32_t>(packetRing_.size())) return v;
    const RecordAVPacketData& s = packetRing_[static_cast<size_t>(index)];
    v.isValid = s.isValid;
    v.isAudio = s.isAudio;
    v.paramIndex = s.paramIndex;
    v.secondOfDay = s.secondOfDay;
    v.tick = s.tick;
    v.sequence = s.sequence;
    if (s.packet) {
        v.size = s.packet->size;
        v.flags = s.packet->flags;
        v.pts = s.packet->pts;
    }
    return v;
}

RecordCamera::ParamView RecordCamera::param_slot(int32_t index) {
    SmartLocker lk(lock_);
    ParamView v{};
    if (index < 0 || index >= static_cast<int32_t>(codecParamSlots_.size())) return v;
    const RecordAVCodecParamData& p = codecParamSlots_[static_cast<size_t>(index)];
    v.fps = p.fps;
    v.slotIndex = p.slotIndex;
    v.hasAudio = p.hasAudio;
    v.width = p.videoCodecPar ? p.videoCodecPar->width : 0;
    v.videoExtradataSize = p.videoCodecPar ? p.videoCodecPar->extradata_size : 0;
    return v;
}

// Runs record_camera_proc and keeps its exceptions from the caller, who sees a failure as
// totalFileSize 0. The procedure leaves and enters the lock several times, so isEnterLock tells
// whether it threw while holding it and the lock must be left here.
void RecordCamera::record_camera(const char* recordFileName, RecordCamInfoResult* recRes) {
    bool isEnterLock = false;
    RecordCamInfoResult scratch;
    if (!recRes) recRes = &scratch;
    try {
        record_camera_proc(recordFileName, recRes, isEnterLock);
    } catch (const std::exception& e) {
        ZLOG(Prefix(cameraId) + " fail, " + e.what());
        recRes->totalFileSize = 0;
    } catch (...) {
        ZLOG(Prefix(cameraId) + " fail, unknown exception");
        recRes->totalFileSize = 0;
    }
    if (isEnterLock) {
        lock_.Leave();
        isEnterLock = false;
    }
    // Nobody else knows the scratch result, so its runs array is freed here.
    if (recRes == &scratch) FreeRecordListTime(scratch);
}

// Works in two stages. Under the lock it picks the completed minute, takes references to its
// packets and builds the header part; after that it writes, syncs and renames the file without the
// lock, so pushes are not held up by the disk. Ordinary failures return with totalFileSize 0 and
// no runs array.
void RecordCamera::record_camera_proc(const char* recordFileName, RecordCamInfoResult* recRes, bool& isEnterLock) {
    const std::string who = Prefix(cameraId);
    recRes->totalFileSize = 0;
    recRes->listTimeCount = 0;
    // An array left from an earlier call is not freed here, so a caller who reuses the result must
    // free it first.
    recRes->listTime = nullptr;
    if (!enableRecordCamera.load(std::memory_order_relaxed)) return;

    auto enter = [&] {
        lock_.Enter();
        isEnterLock = true;
    };
    auto leave = [&] {
        // Cleared before leaving, as enter sets it after entering, so the flag is true only while
        // the lock is held.
        isEnterLock = false;
        lock_.Leave();
    };
    std::vector<TakenRecord> taken;
    // Frees the taken packets on every way out, including the early returns and exceptions.
    struct TakenGuard {
        std::vector<TakenRecord>& t;
        ~TakenGuard() { FreeTaken(t); }
    } takenGuard{taken};

    enter();
    if (!isInitialized_) {
        leave();
        return;
    }
    // The name goes to the system as given; one that does not fit the client's buffer is refused
    // rather than cut to a different name.
    if (!recordFileName || std::strlen(recordFileName) >= kFileNameBuffer || recordFileName[0] == '\0') {
        leave();
        ZLOG(who + " fail, file name empty or longer than " + std::to_string(kFileNameBuffer - 1) + " bytes");
        return;
    }
    check_record_toggle();
    // Write only the minute that just ended. A request that arrives a moment after the local minute
    // changed but before the camera's first packet of the new minute closed the previous one waits
    // for it briefly; an older range (or one from a clock that went back) is never written under
    // this minute's name.
    {
        // Example: a request at 10:16:00 expects the key of 10:15.
        int64_t expected = MinuteKey(platform::GetLocalTime()) - 1;
        if (completedMinuteKey_ != expected) {
            uint64_t waited = 0;
            const uint64_t limit = minuteWaitMs.load();
            // The lock is let go while sleeping, as otherwise no push could close the minute.
            // There is no waiting when no minute is in progress. With minuteWaitMs at 100 it
            // sleeps at most five times; expected is worked out again after each, since the clock
            // moves on.
            while (completedMinuteKey_ < expected && currentMinute_ != -1 && waited < limit) {
                leave();
                platform::Sleep(20);
                waited += 20;
                enter();
                expected = MinuteKey(platform::GetLocalTime()) - 1;
            }
            // Without a range or a running minute, the check below refuses the request with its
            // own message.
            if (completedMinuteKey_ != expected && fromIndex_ != -1 && toIndex_ != -1 && currentMinute_ != -1) {
                leave();
                ZLOG(who + " fail, not find frames");
                ZLOG(who + ": the completed minute is not the minute that just ended");
                return;
            }
        }
    }

    if (fromIndex_ == -1 || toIndex_ == -1 || currentMinute_ == -1) {
        leave();
        ZLOG(who + " fail, not find frames");
        return;
    }

    const int32_t ringSize = ringSize_;
    const int32_t from0 = fromIndex_;
    // Example: in a ring of 1000, from 200 to 500 is 300 packets, and from 900 to 100 is 1000 -
    // 900 + 100 = 200.
    int32_t total = fromIndex_ < toIndex_ ? toIndex_ - fromIndex_ : ringSize - fromIndex_ + toIndex_;
    // Slot at position i of the range must hold push number firstSeq + i; slots that newer pushes
    // overwrote before this request (the ring wrapped into the range) are left out.
    const uint64_t firstSeq = completedToSeq_ - static_cast<uint64_t>(total);
    int32_t skip = 0;
    while (skip < total) {
        const RecordAVPacketData& s = packetRing_[static_cast<size_t>((from0 + skip) % ringSize)];
        // Example: with completedToSeq_ 5000 and total 1200, firstSeq is 3800, so position 3 must
        // hold push 3803. A larger number there means the slot was reused.
        if (s.isValid && s.sequence == firstSeq + static_cast<uint64_t>(skip)) break;
        ++skip;
    }
    if (skip > 0) {
        ZLOG(who + ": " + std::to_string(skip) + " packets of the minute were overwritten before the write; writing the last " +
             std::to_string(total - skip));
    }
    const int32_t from = (from0 + skip) % ringSize;
    total -= skip;
    const uint64_t seq0 = firstSeq + static_cast<uint64_t>(skip);

    // Counts ring slots, before any are passed over while waiting for a key frame, so a file can
    // hold fewer records than this.
    if (total < kMinRecordsPerFile) {
        leave();
        ZLOG(who + " fail, total frame " + std::to_string(total));
        return;
    }
    const RecordAVPacketData& first = packetRing_[static_cast<size_t>(from)];
    if (!first.isValid || first.paramIndex < 0 || first.paramIndex >= kParamSlots) {
        leave();
        ZLOG(who + " fail, no avpacket");
        return;
    }
    const int32_t paramSlot = first.paramIndex;

    // 0 marks the first record of a file, which has no earlier tick to measure from.
    lastWriteTick_ = 0;
    FileRecordHeader header;
    header.reset_index();
    int32_t recordCount = 0;
    int32_t prevVideoSec = -1;
    int32_t runStart = -1;
    int64_t lastKeyOffset = -1;
    const AVPacket* lastKey = nullptr;
    int64_t recordsLength = 0;
    bool listFull = false;
    // total is the upper limit, so push_back does not reallocate; it cannot throw and lose a
    // packet just cloned.
    taken.reserve(static_cast<size_t>(total));

    auto fail_list = [&] { FreeRecordListTime(*recRes); };

    for (int32_t i = 0; i < total; ++i) {
        const int32_t idx = (from + i) % ringSize;
        RecordAVPacketData& s = packetRing_[static_cast<size_t>(idx)];
        // Checked again for every slot because the lock is let go during the copy, and pushes in
        // that time may have reached this part of the ring.
        if (!s.isValid || !s.packet || s.sequence != seq0 + static_cast<uint64_t>(i)) {
            const bool overwritten = s.isValid;
            release_record();
            leave();
            fail_list();
            ZLOG(who + " fail, concat frame");
            if (overwritten) ZLOG(who + ": newer packets overwrote the minute while it was being written");
            return;
        }
        if (waitKeyFrame_) {
            // After a reset, all records before the first key frame are passed over, audio
            // included, since that video could not be decoded. A key frame here means flags of
            // exactly 1. Later files go on without waiting.
            if (s.isAudio || s.packet->flags != 1) continue;
            waitKeyFrame_ = false;
        }
        // Example: ticks 1000, 1033 and 1073 give 40, 33 and 40.
        int32_t deltaMs = lastWriteTick_ == 0 ? 40 : static_cast<int32_t>(s.tick - lastWriteTick_);
        lastWriteTick_ = s.tick;

        RecordHeader rh;
        // Example: 10:15:42 is second 36942 of the day; % 3600 leaves 942 and % 60 leaves 42.
        // Audio has no second of its own and takes that of the last video record, or -1 if this
        // file has none yet.
        rh.sec = s.isAudio ? prevVideoSec : s.secondOfDay % 3600 % 60;
        rh.frameIndex = recordCount;
        rh.deltaMs = deltaMs;
        rh.isLast = i == total - 1 ? 1 : 0;
        rh.recordType = s.isAudio ? kRecordTypeAudio : kRecordTypeVideo;
        rh.packet = PacketImageFrom(s.packet);

        if (!s.isAudio) {
            const int32_t sec = rh.sec;
            if (s.packet->flags == 1) {
                lastKey = s.packet;
                lastKeyOffset = recordsLength;
            }
            // Each second points to the latest key frame at its first video record, so a reader
            // that jumps there can start decoding. A second without a key frame of its own gets an
            // earlier one. Offsets count from the start of the records part and must fit 32 bits.
            if (sec >= 0 && sec < kSecondsPerMinute && header.iFrameAdd[sec] == -1 && lastKeyOffset != -1 &&
                lastKeyOffset <= INT32_MAX)
                header.iFrameAdd[sec] = static_cast<int32_t>(lastKeyOffset);
            if (header.beginSec == -1) header.beginSec = sec;
            header.endSec = sec;
            if (prevVideoSec == -1) {
                runStart = sec;
            } else if (sec > prevVideoSec + 1) {
                if (!recRes->listTime) recRes->listTime = new RecordListTime[kRecordListTimeCapacity];
                if (recRes->listTimeCount < kRecordListTimeCapacity) {
                    recRes->listTime[recRes->listTimeCount++] = RecordListTime{runStart, prevVideoSec};
                } else {
                    // The list is full (only a clock that went back makes so many runs): the
                    // last entry takes in the runs that do not fit.
                    recRes->listTime[kRecordListTimeCapacity - 1].toSec = prevVideoSec;
                    if (!listFull) ZLOG(who + ": more runs of seconds than the list holds; the last entry joins them");
                    listFull = true;
                }
                runStart = sec;
                header.beginSec = sec;
            }
            prevVideoSec = sec;
        }

        TakenRecord t;
        EncodeRecordHeader(rh, t.header.data());
        // The clone shares the packet's data by reference, so the bytes stay valid after the ring
        // slot is emptied.
        t.packet = av_packet_clone(s.packet);
        if (!t.packet) throw std::bad_alloc();
        // The ring's packet may be freed once the lock is let go, so the key frame pointer moves
        // to the clone.
        if (lastKey == s.packet) lastKey = t.packet;
        taken.push_back(t);
        recordsLength += static_cast<int64_t>(kRecordHeaderSize) + s.packet->size;

        ++recordCount;
        if (recordCount % 100 == 0) {
            // A pause every 100 records lets waiting pushes in. No reference to a slot may be kept
            // across it, which is why the loop fetches s anew each round.
            leave();
            uint32_t ms = copyBreakMs.load();
            if (ms > 0) platform::Sleep(ms);
            enter();
        }
    }

    // The header part, from the first slot's codec parameters and the last key frame of the
    // previous file.
    const RecordAVCodecParamData& p = codecParamSlots_[static_cast<size_t>(paramSlot)];
    header.videoCodecPar = CodecParImageFrom(p.videoCodecPar);
    std::vector<uint8_t> videoExtradata;
    if (header.videoCodecPar.extradata_size > 0)
        videoExtradata.assign(p.videoCodecPar->extradata, p.videoCodecPar->extradata + p.videoCodecPar->extradata_size);
    // Must be read before the lock is left, together with the payload below, so that image and
    // bytes belong to the same key frame.
    if (lastIFramePacket_.image.size > 0) header.lastIFrame = lastIFramePacket_.image;
    CodecParImage audioImage;
    std::vector<uint8_t> audioExtradata;
    if (p.hasAudio) {
        header.hasAudio = 1;
        audioImage = CodecParImageFrom(p.audioCodecPar);
        if (audioImage.extradata_size > 0)
            audioExtradata.assign(p.audioCodecPar->extradata, p.audioCodecPar->extradata + p.audioCodecPar->extradata_size);
    }
    std::vector<uint8_t> headerPart =
        BuildHeaderPart(header, videoExtradata, lastIFramePacket_.payload, p.hasAudio ? &audioImage : nullptr, audioExtradata);
    leave();

    // Becomes the saved key frame for the next file's header, but only once this file is complete.
    // The bytes are copied because the taken packets are freed on return.
    RecordLastIFrame newLastKey;
    if (lastKey && lastKey->size > 0) {
        newLastKey.image = PacketImageFrom(lastKey);
        newLastKey.payload.assign(lastKey->data, lastKey->data + lastKey->size);
    }

    // All file work runs outside the lock.
    // The final name, when it exists, must be a regular file: nothing else is replaced.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the final name counts as not regular and
    // is refused.
    const bool finalNameUsable = ::lstat(recordFileName, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    const std::string partial = partial_file_name(recordFileName);
    int fd = -1;
    if (finalNameUsable) {
        ::unlink(partial.c_str());  // left by a process stopped while writing
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        fail_list();
        SmartLocker lk(lock_);
        release_record();
        ZLOG(who + " fail, open file");
        return;
    }
    // The whole length is known: reserving it in one step spares the file system its block
    // reservation page by page while the data goes in, and keeps the file in few extents. The size
    // stays as written; a file system without preallocation just writes as before.
    const int64_t fileBytes = static_cast<int64_t>(headerPart.size()) + recordsLength;
    if (fileBytes > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(fileBytes));

    bool ok = true;
    if (!WriteAll(fd, headerPart.data(), headerPart.size())) {
        ok = false;
        ZLOG(who + " fail, write header to file fail");
    }
    if (ok) {
        // 512 records make at most 1024 pieces, the most Linux accepts in one writev.
        constexpr size_t kBatch = 512;  // records per writev (two pieces each)
        std::vector<struct iovec> iov;
        iov.reserve(2 * kBatch);
        for (size_t i = 0; i < taken.size() && ok; i += kBatch) {
            // Rebuilt for each batch, since WriteAllV changes the entries it has written.
            iov.clear();
            for (size_t j = i; j < taken.size() && j < i + kBatch; ++j) {
                iov.push_back({taken[j].header.data(), kRecordHeaderSize});
                if (taken[j].packet->size > 0) iov.push_back({taken[j].packet->data, static_cast<size_t>(taken[j].packet->size)});
            }
            if (!WriteAllV(fd, iov.data(), static_cast<int>(iov.size()))) ok = false;
        }
        if (!ok) ZLOG(who + " fail, write data to file fail");
    }
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // on a file with missing contents.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        ZLOG(who + " fail, write data to file fail");
    }
    // close comes first in the condition so that it also runs after an earlier failure; with ok
    // tested first, the descriptor would leak.
    if (::close(fd) != 0 && ok) {
        ok = false;
        ZLOG(who + " fail, close file fail");
    }
    if (ok && ::rename(partial.c_str(), recordFileName) != 0) {
        ok = false;
        ZLOG(who + " fail, open file");
    }
    if (!ok) {
        // A file that did not reach the disk whole is not left behind, and is not reported.
        ::unlink(partial.c_str());
        ZLOG(who + ": removed the incomplete file");
        fail_list();
        SmartLocker lk(lock_);
        release_record();
        return;
    }

    SyncFolderOf(recordFileName);
    // A file without a key frame leaves the earlier saved one in place.
    if (newLastKey.image.size > 0) {
        SmartLocker lk(lock_);
        lastIFramePacket_ = std::move(newLastKey);
    }
    recRes->startSec = header.beginSec;
    recRes->endSec = header.endSec;
    // Held at INT32_MAX, as the field has 32 bits. It is 0 when no record was taken, which the
    // caller reads as no file, so the runs array goes too.
    recRes->totalFileSize = recordsLength > INT32_MAX ? INT32_MAX : static_cast<int32_t>(recordsLength);
    if (recRes->totalFileSize == 0) fail_list();
}

// Example: "/rec/a.dat" gives "/rec/.a.dat.partial". Staying in the same folder keeps the rename
// within one file system, which rename requires.
std::string RecordCamera::partial_file_name(const std::string& recordFileName) {
    const size_t slash = recordFileName.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return recordFileName.substr(0, base) + "." + recordFileName.substr(base) + ".partial";
}

// Null brings back writev. The change applies to all cameras, from their next write call on.
void RecordCamera::set_write_function(WriteFunction f) { g_writeFunction = f ? f : &::writev; }
