// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// Playback of one camera's record files: from a second of the day, at a speed, minute file after
// minute file, decoded on the processor and drawn into the client's window (or only decoded and
// paced without one), with resolution, position and loading events.
//
// Threads: the loop runs on the thread of the client call that starts it (play, or update while
// idle for a single preview pass) and returns when playback ends. One loop per object runs at a
// time: a play during any loop returns at once. stop, update and update_speed come from other
// client threads; they set atomic flags and leave a request behind a small lock of its own, and
// never wait for the loop's lock, which the loop holds for one pass (one record, or the records a
// positioning decodes without drawing) and never while it pauses. Lock order: lock_, then
// requestLock_; nothing else is taken under either, except the client callback (which may call
// stop, update and update_speed: they take no lock the loop holds).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "live/DecoderStreamInfo.h"
#include "platform/MyCriticalSection.h"
#include "record/PlaybackCameraInfo.h"
#include "record/PlaybackFiles.h"

struct AVFrame;

// The playback position.
struct TimeInfo {
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    static TimeInfo FromSecondOfDay(int32_t t) { return {t / 3600, (t % 3600) / 60, t % 60}; }
    int32_t second_of_day() const { return (hour * 60 + minute) * 60 + second; }
};

class Playback {
public:
    static constexpr int32_t kSecondsPerDay = 86400;

    explicit Playback(int32_t cameraId);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    void play(const PlaybackCameraInfo& playbackCameraInfo, void* handle);
    void stop();
    void update(const PlaybackCameraInfo& playbackCameraInfo, void* handle);
    void update_speed(float speed);
    void update_loading(bool isLoading);
    static bool is_file_exists(const char* fullPath);

    // A loop runs (a play, or an update's preview pass).
    bool is_running() const { return loopActive_.load(); }
    // Waits until no loop runs; false after timeoutMs.
    bool wait_ended(uint32_t timeoutMs);

    // How often the decoder was built (a first file, other video parameters, another window).
    uint32_t decoder_builds() const { return decoderBuilds_.load(); }

    // Tests: told the camera id, the record's second of the day and the picture of every video
    // record drawn (or, without a window, due to be drawn), on the loop's thread. nullptr removes it.
    using FrameObserver = void (*)(int32_t cameraId, int32_t secondOfDay, const AVFrame* frame);
    static void SetFrameObserver(FrameObserver observer);

private:
    enum : uint32_t { kOk = 0, kFail = 1, kNoRecord = 3, kNoFrame = 6, kDeviceLost = 7, kNextMinute = 10, kMissing = 5 };

    void run();
    void take_request();
    void set_window(void* handle);
    static float usable_speed(float speed);
    bool pause(int32_t ms);
    uint32_t open_video_file();
    uint32_t read_file_header();
    uint32_t read_video_file(int32_t& sleep);
    uint32_t after_record(int32_t& sleep);
    uint32_t decode_render_pb_frame(bool isPrevFile, int32_t sec);
    bool seekg_to_iframe();
    bool decode_prev_file();
    bool replace_parameters(RTSPStreamInfo& info, const record_file::CodecParImage& image,
                            const std::vector<uint8_t>& extradata);
    void send_time();
    void log_read_failure(record_file::ReadCode code, bool isPrevFile);

    const int32_t cameraId_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> reloadRequested_{false};
    bool seeking_ = false;
    bool needRestart_ = false;
    std::atomic<bool> stopRequested_{false};
    bool continuing_ = false;
    std::atomic<bool> interrupted_{false};
    int32_t playbackTimeSeconds_ = 0;
    std::atomic<float> speed_{1.0f};
    bool seekPending_ = false;
    char recordPath_[260] = {};
    MyCriticalSection lock_{4000};

    // Guards the request an update leaves for the loop.
    std::mutex requestLock_;
    bool hasRequest_ = false;
    PlaybackCameraInfo request_;
    void* requestHandle_ = nullptr;

    // The loop's file and decoding state (its thread only).
    record_file::PlaybackFiles files_;
    record_file::PlaybackRecord record_;
    record_file::CodecParImage playingVideo_;  // the video parameters the decoder was built for
    bool hasPlayingVideo_ = false;
    DecoderStreamInfo decoderStreamInfo_;
    ChannelHandle channelHandle_;
    AVFrame* frame_ = nullptr;
    TimeInfo position_;
    int32_t lastReportedSecond_ = -1;
    bool loading_ = false;
    bool lastWasVideo_ = false;
    bool badSecondLogged_ = false;
    int64_t deltaSinceVideo_ = 0;  // deltaMs of the records after the last video record, and its own
    bool videoSeen_ = false;       // the record before was a video record
    uint32_t pacingMark_ = 0;      // tick at the end of the pause after the last video record

    std::atomic<bool> loopActive_{false};
    std::mutex endedLock_;
    std::condition_variable ended_;
    std::atomic<uint32_t> decoderBuilds_{0};
};
