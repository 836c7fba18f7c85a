// Floor 3, record/ (includes platform, base).
// The recorder of one camera: a ring of references to the camera's recent compressed packets, the
// codec parameters they were pushed under, the minute bookkeeping, and the minute record writer
// that turns the last completed minute into a record file.
//
// The live player owns one per camera. Its thread is the only producer (add_avcodec_param, the
// pushes, release); client threads call record_camera. Usable on its own: nothing here needs a
// player.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/MyCriticalSection.h"
#include "record/RecordCamInfoResult.h"
#include "record/RecordFile.h"

struct AVPacket;
struct AVCodecParameters;

struct TimeRecordHeader {
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};

// One ring slot.
struct RecordAVPacketData {
    AVPacket* packet = nullptr;  // a new reference to the pushed packet; null when empty
    int32_t paramIndex = -1;     // the recorder's paramIndex at the push
    uint64_t tick = 0;           // GetTickCount64 at the push; 0 when empty
    bool isValid = false;
    bool isAudio = false;
    int32_t secondOfDay = 0;     // video pushed while continuous recording is on only
    uint64_t sequence = 0;       // number of the push in this recorder (from 1); 0 when empty
};

// One codec-parameter slot.
struct RecordAVCodecParamData {
    AVCodecParameters* videoCodecPar = nullptr;
    AVCodecParameters* audioCodecPar = nullptr;
    int32_t fps = 25;
    int32_t slotIndex = 0;
    bool hasAudio = false;
};

// The last key frame written to a record file: its packet image and an own copy of its payload.
struct RecordLastIFrame {
    record_file::PacketImage image;
    std::vector<uint8_t> payload;
};

class RecordCamera {
public:
    static constexpr int32_t kParamSlots = 10;
    static constexpr int32_t kRingSizeVideo = 3000;
    static constexpr int32_t kRingSizeAudio = 7000;
    static constexpr int32_t kMinRecordsPerFile = 100;
    static constexpr size_t kFileNameBuffer = 256;  // a record file name must fit with its terminator

    RecordCamera();
    ~RecordCamera();
    RecordCamera(const RecordCamera&) = delete;
    RecordCamera& operator=(const RecordCamera&) = delete;

    // Written by the player without the lock.
    std::atomic<int32_t> cameraId{0};
    std::atomic<bool> enableMotionRecord{false};
    std::atomic<bool> enableRecordCamera{false};
    std::atomic<bool> isRecording{false};

    // Sets enableRecordCamera; switching it either way forgets the minute bookkeeping, so the next
    // file starts from a fresh minute at a key frame. A push also notices a change made directly.
    void set_enable_record_camera(bool on);

    void initialize();
    void add_avcodec_param(const AVCodecParameters* videoCodec, const AVCodecParameters* audioCodec, int32_t fps);
    void update_enable_audio(bool enableAudio);
    void push_video_packet(const AVPacket* avPacket);
    void push_audio_packet(const AVPacket* avPacket);
    void release();
    void release_record();  // the lock must be held (it is re-entrant, so callers may also not hold it)
    static bool get_current_time(TimeRecordHeader& timeRec);

    // Writes the last completed minute into recordFileName (a full path, overwritten).
    void record_camera(const char* recordFileName, RecordCamInfoResult* recRes);

    // Motion clips. The two moments are values of platform::GetTickCount64, the clock of the
    // slots' tick: milliseconds, whatever the names say. Cuts the video packets from the last slot
    // at or before the start up to (not including) the end slot into recordFileName, in the
    // container its extension names. True without writing when motion recording is off; false
    // when no range is found or the write fails (which leaves no file).
    bool motion_record(const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds);
    // Writes the video slots from startAVPacketIndex up to, not including, endAVPacketIndex
    // (wrapping past the ring's end when the start is the larger); true when the file was
    // completed and holds at least one packet.
    bool save_record_file_mp4(const char* recordFileName, int32_t startAVPacketIndex, int32_t endAVPacketIndex);
    // For tests: called on the writing thread, without the lock, after a clip's range was chosen
    // and before its packets are taken.
    std::function<void()> clipBeforeTake;

    // The writer leaves the lock after every 100 records it takes for this long (milliseconds).
    std::atomic<uint32_t> copyBreakMs{100};
    // A write request that comes before the first video packet of the new minute has closed the
    // minute that just ended waits this long for it (milliseconds).
    std::atomic<uint32_t> minuteWaitMs{2000};

    // A consistent view of the bookkeeping, for tests and diagnostics.
    struct State {
        int32_t paramIndex, writeIndex, currentMinute, minuteStartIndex, fromIndex, toIndex, ringSize;
        bool waitKeyFrame, isInitialized, enableAudio;
        uint64_t lastWriteTick;
        int32_t lastIFrameSize;
        int64_t completedMinute;  // minute number (local minutes since 1970) of [fromIndex, toIndex), -1 none
    };
    State state();
    struct SlotView {
        bool isValid, isAudio;
        int32_t paramIndex, secondOfDay, size, flags;
        uint64_t tick, sequence;
        int64_t pts;
    };
    SlotView slot(int32_t index);
    // The parameter slot's fps and whether it holds audio, and its video width (0 when empty).
    struct ParamView {
        int32_t fps, slotIndex, width, videoExtradataSize;
        bool hasAudio;
    };
    ParamView param_slot(int32_t index);

private:
    int32_t advance_ring();
    void fill_slot(int32_t index, const AVPacket* pkt, bool isAudio);
    void empty_slot(RecordAVPacketData& s);
    void empty_param_slot(RecordAVCodecParamData& p);
    void forget_minute();
    void check_record_toggle();
    // A clip of the ring range [start, end) whose first slot held push number startSequence when
    // the range was chosen (0: whatever it holds now).
    bool save_clip(const char* recordFileName, int32_t start, int32_t end, uint64_t startSequence);
    void record_camera_proc(const char* recordFileName, RecordCamInfoResult* recRes, bool& isEnterLock);

    int32_t paramIndex_ = -1;
    int32_t writeIndex_ = -1;
    int32_t currentMinute_ = -1;
    int32_t minuteStartIndex_ = -1;
    bool waitKeyFrame_ = true;
    uint64_t lastWriteTick_ = 0;
    RecordLastIFrame lastIFramePacket_;
    std::vector<RecordAVCodecParamData> codecParamSlots_;
    std::vector<RecordAVPacketData> packetRing_;
    MyCriticalSection lock_{4000};
    int32_t fromIndex_ = -1;
    int32_t toIndex_ = -1;
    int32_t ringSize_ = kRingSizeVideo;
    bool isInitialized_ = false;
    bool enableAudio_ = false;

    // Bookkeeping kept beside the fields above: numbering of pushes, and which local minute the
    // current and the completed ranges belong to.
    uint64_t nextSequence_ = 1;
    int64_t currentMinuteKey_ = -1;
    uint64_t minuteStartSeq_ = 0;
    int64_t completedMinuteKey_ = -1;
    uint64_t completedToSeq_ = 0;    // sequence of the first packet after the completed range
    uint64_t completedFromSeq_ = 0;  // sequence of the completed range's first packet
    bool bookkeepingOn_ = false;     // enableRecordCamera as the bookkeeping last saw it
};
