// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/Playback.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/Window.h"
#include "record/RecordAV.h"

using namespace record_file;

namespace {

// One observer serves every Playback object. It is atomic because a playback loop may load it
// while another thread sets it; null means that nobody watches.
std::atomic<Playback::FrameObserver> g_frameObserver{nullptr};

std::string Cam(int32_t id) { return std::to_string(id); }

// A packet pointing at a record's payload (no buffer, no side data), freed with the object.
struct RecordPacket {
    // The allocation can fail and leave p null, so the user tests p before filling the packet;
    // av_packet_free accepts null.
    AVPacket* p = av_packet_alloc();
    ~RecordPacket() { av_packet_free(&p); }
};

}  // namespace

void Playback::SetFrameObserver(FrameObserver observer) { g_frameObserver.store(observer); }

// Frames are drawn through RenderFrameCPU, so the decoder is asked to work on the processor.
// videoStreamInfo is created here because read_file_header() dereferences it without a test.
Playback::Playback(int32_t cameraId) : cameraId_(cameraId) {
    decoderStreamInfo_.cameraId = cameraId;
    decoderStreamInfo_.enableDetectPlate = false;
    decoderStreamInfo_.isUseGPU = false;
    decoderStreamInfo_.videoStreamInfo = std::make_unique<RTSPStreamInfo>();
}

// stop() just raises flags, so the wait gives a loop on another thread up to five seconds to leave
// run() before the members go.
Playback::~Playback() {
    stop();
    wait_ended(5000);
    av_frame_free(&frame_);
}

// The speed is a divisor in after_record(), so zero, negative, infinite and NaN values become 1.
float Playback::usable_speed(float speed) { return std::isfinite(speed) && speed > 0.0f ? speed : 1.0f; }

// A null handle keeps the window in use, so an update without a window goes on drawing into the
// former one.
void Playback::set_window(void* handle) {
    if (handle && handle != channelHandle_.handle) {
        channelHandle_.handle = handle;
        channelHandle_.channelIndex = 0;
        channelHandle_.needReset = true;
    }
}

// Runs the whole playback on the calling thread and returns when it has ended. The exchange on
// loopActive_ admits one loop per object, whether play() or update() starts it.
void Playback::play(const PlaybackCameraInfo& info, void* handle) {
    if (loopActive_.exchange(true)) {
        ZLOG("play() camera " + Cam(cameraId_) + ": a playback loop runs already, request ignored");
        return;
    }
    // The start state is written under lock_, which is released again before run(), because run()
    // takes the lock itself for each pass.
    ZLOG_GUARD({
        {
            SmartLocker l(lock_);
            {
                // an update left while idle is older than this request
                std::lock_guard<std::mutex> g(requestLock_);
                hasRequest_ = false;
            }
            set_window(handle);
            speed_ = usable_speed(info.speed);
            playbackTimeSeconds_ = info.playbackTimeSeconds;
            seekPending_ = info.isNeedSeekgFrame;
            std::memcpy(recordPath_, info.recordPath, sizeof recordPath_);
            recordPath_[sizeof recordPath_ - 1] = '\0';
            playing_ = true;
            stopRequested_ = false;
            interrupted_ = true;
            reloadRequested_ = false;
            position_ = TimeInfo::FromSecondOfDay(playbackTimeSeconds_);
        }
        run();
    });
    {
        // The flag is cleared under the mutex of the condition variable; otherwise a thread in
        // wait_ended() could test the flag, miss the notification and sleep until its timeout.
        std::lock_guard<std::mutex> g(endedLock_);
        loopActive_ = false;
    }
    ended_.notify_all();
}

// Takes no lock, so it returns at once even while the loop holds lock_ to decode. The loop sees
// the flags at the end of its pass or between the slices of a long pause.
void Playback::stop() {
    playing_ = false;
    stopRequested_ = true;
    interrupted_ = true;
}

// Hands a request to the running loop, or becomes the loop itself when none runs. In that case the
// call returns after run() has ended.
void Playback::update(const PlaybackCameraInfo& info, void* handle) {
    {
        std::lock_guard<std::mutex> g(requestLock_);
        request_ = info;
        requestHandle_ = handle;
        hasRequest_ = true;
    }
    // The speed bypasses the request, so it counts from the next wait that after_record() works
    // out.
    speed_ = usable_speed(info.speed);
    reloadRequested_ = info.isNeedSeekgFrame;
    interrupted_ = true;
    if (loopActive_.exchange(true)) return;  // the running loop takes the request at its next pass
    // playing_ is not raised here. After an earlier loop has ended it is false, so run() makes a
    // single pass: it positions, shows the picture of the requested second and ends.
    ZLOG_GUARD({
        stopRequested_ = false;
        run();
    });
    {
        std::lock_guard<std::mutex> g(endedLock_);
        loopActive_ = false;
    }
    ended_.notify_all();
}

// Unlike play() and update(), which replace an unusable speed by 1, this keeps the current speed.
void Playback::update_speed(float speed) {
    if (!std::isfinite(speed) || speed <= 0.0f) {
        ZLOG("update_speed() camera " + Cam(cameraId_) + ": speed " + std::to_string(speed) + " ignored");
        return;
    }
    speed_ = speed;
}

// Raises the event on a change of state only, so callers may repeat a state freely. The client
// gets 0 when loading begins and 1 when it ends.
void Playback::update_loading(bool isLoading) {
    if (isLoading == loading_) return;
    loading_ = isLoading;
    RaiseClientEvent(LOAD_PLAYBACK_DATA, {}, {}, isLoading ? 0 : 1, cameraId_);
}

// Tests by opening, so a file that this process may not read counts as absent.
bool Playback::is_file_exists(const char* fullPath) {
    if (!fullPath) return false;
    const int fd = ::open(fullPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Returns true at once when no loop is active, and false when the loop is still active after the
// timeout.
bool Playback::wait_ended(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(endedLock_);
    return ended_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !loopActive_.load(); });
}

// The update left for the loop: window, speed, time, positioning and path; the position itself
// is recomputed by a reload.
void Playback::take_request() {
    // There is one slot for requests: of several updates between two passes, the last one counts.
    std::lock_guard<std::mutex> g(requestLock_);
    if (!hasRequest_) return;
    hasRequest_ = false;
    set_window(requestHandle_);
    playbackTimeSeconds_ = request_.playbackTimeSeconds;
    seekPending_ = request_.isNeedSeekgFrame;
    std::memcpy(recordPath_, request_.recordPath, sizeof recordPath_);
    recordPath_[sizeof recordPath_ - 1] = '\0';
}

// Each pass holds lock_ while it takes a waiting request, opens the minute's file if none is open
// and reads on. The pause between passes is outside the lock. Leaving the loop by any break leads
// to the cleanup below it.
void Playback::run() {
    update_loading(true);
    bool isOpen = false;
    bool movedOn = false;
    seeking_ = true;
    continuing_ = false;
    hasPlayingVideo_ = false;
    pacingMark_ = platform::GetTickCount();
    for (;;) {
        int32_t sleep = 1;
        bool end = false;
        {
            SmartLocker l(lock_);
            take_request();
            // The exchange consumes the request. Clearing isOpen sends this same pass through the
            // opening branch with the new position, and seeking_ holds back drawing until the
            // target second is reached.
            if (reloadRequested_.exchange(false)) {
                isOpen = false;
                position_ = TimeInfo::FromSecondOfDay(playbackTimeSeconds_);
                update_loading(true);
                seeking_ = true;
            }
            if (!isOpen) {
                // Valid times run from 0 to kSecondsPerDay - 1; kSecondsPerDay itself is refused.
                if (playbackTimeSeconds_ < 0 || playbackTimeSeconds_ >= kSecondsPerDay) {
                    ZLOG("run() camera " + Cam(cameraId_) + ": playback time " + std::to_string(playbackTimeSeconds_) +
                         " is no second of the day, playback ends");
                    end = true;
                } else if (open_video_file() != kOk) {
                    end = true;
                } else if (movedOn && !files_.follows_on()) {
                    // Applies after a minute change, not at a start: a gap between two recordings
                    // ends playback instead of being jumped over.
                    ZLOG("run() camera " + Cam(cameraId_) + ": [" + files_.current_name() +
                         "] does not follow on from the minute before, playback ends");
                    end = true;
                } else {
                    movedOn = false;
                    isOpen = true;
                    // If continuing_ is still true here, read_file_header() found the same video
                    // parameters as before, so the size the client knows still holds.
                    if (!continuing_) {
                        auto r = std::make_shared<CameraResolution>();
                        r->Width = playingVideo_.width;
                        r->Height = playingVideo_.height;
                        RaiseClientEvent(UPDATE_CAMERA_RESOLUTION, ClientObject::Of(r), {}, cameraId_, 2);
                    }
                }
            }
            if (!end) {
                const uint32_t r = read_video_file(sleep);
                if (r == kNextMinute) {
                    // The next pass opens the file of the minute that after_record() has moved
                    // position_ to.
                    isOpen = false;
                    movedOn = true;
                    continuing_ = playing_.load();
                } else if (r != kOk) {
                    end = true;
                }
            }
            // Tested after the work, so a run with playing_ false still makes one pass, which
            // update() relies on when it runs the loop itself.
            if (!playing_ || stopRequested_) end = true;
        }
        if (end || !pause(sleep)) break;
        // The mark is set after the pause that follows a video record, so the next wait subtracts
        // just the time spent since then on reading, decoding and drawing.
        if (lastWasVideo_) pacingMark_ = platform::GetTickCount();
    }
    SmartLocker l(lock_);
    playing_ = false;
    files_.close_current();
    files_.close_previous();
    // The drawing objects go with the loop: the client may destroy its window once playback ended.
    decoderStreamInfo_.decoder->DestroyDrawing();
    channelHandle_.needReset = true;
    // The end is always reported, also when the last positioning has reported its end already:
    // the client learns that the loop is over.
    loading_ = true;
    update_loading(false);
}

// 0 or less: 1 ms; under 100: that long; else 100 ms slices, each later one only while playing.
bool Playback::pause(int32_t ms) {
    if (ms <= 0) ms = 1;
    if (ms < 100) {
        platform::Sleep(static_cast<uint32_t>(ms));
        return true;
    }
    bool first = true;
    // For 250 ms: sleep 100, test playing_, sleep 100, test again, sleep the remaining 50. A stop
    // is therefore noticed within about 100 ms, however long the wait.
    while (ms >= 100) {
        if (!first && !playing_) return false;
        platform::Sleep(100);
        ms -= 100;
        first = false;
    }
    if (!playing_) return false;
    if (ms > 0) platform::Sleep(static_cast<uint32_t>(ms));
    return true;
}

uint32_t Playback::open_video_file() {
    const PlaybackOpen r = files_.open_current(recordPath_, position_.hour, position_.minute);
    // Allows the message about records with a bad second once per opened file.
    badSecondLogged_ = false;
    if (r == PlaybackOpen::Missing) {
        if (files_.name_too_long())
            ZLOG("open_video_file() camera " + Cam(cameraId_) + ": the file name of " + std::to_string(position_.hour) +
                 "/vid_" + std::to_string(position_.minute) + " does not fit " + std::to_string(kPlaybackNameSize) +
                 " bytes, taken as missing");
        return kMissing;
    }
    if (r == PlaybackOpen::Failure) {
        const ReadCode c = files_.current_code();
        if (c == ReadCode::OpenFailed) {
            ZLOG("open_video_file() open playback file [" + files_.current_name() + "] fail");
        } else if (c == ReadCode::ShortHeader) {
            ZLOG("read_file_header() read playback file fail, camera " + Cam(cameraId_));
        }
        // a header-only file (no video was written) ends playback without a line of its own
        if (c != ReadCode::Ok)
            ZLOG("playback file [" + files_.current_name() + "] camera " + Cam(cameraId_) + ": " + ReadCodeText(c));
        return kFail;
    }
    return read_file_header();
}

// The image is turned into a fresh structure first and the old parameters are destroyed only after
// that succeeded, so info is unchanged on failure. The temporary structure is freed on both
// outcomes.
bool Playback::replace_parameters(RTSPStreamInfo& info, const CodecParImage& image,
                                  const std::vector<uint8_t>& extradata) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return false;
    const bool ok = CodecParametersFromImage(image, extradata, par);
    if (ok) {
        info.DestroyAVCodecParameters();
        info.codecID = par->codec_id;
        info.width = static_cast<int16_t>(par->width);
        info.height = static_cast<int16_t>(par->height);
        info.UpdateAVCodecParameters(par, 1);
    }
    avcodec_parameters_free(&par);
    return ok;
}

uint32_t Playback::read_file_header() {
    try {
        const RecordFileReader& cur = files_.current();
        const CodecParImage& video = cur.header().videoCodecPar;
        DecoderStreamInfo& ds = decoderStreamInfo_;
        // The decoder may go on across a minute change only if the new file's video parameters
        // equal those it was built from; it then keeps the reference pictures that the next file's
        // first records may need.
        const bool keep = continuing_ && hasPlayingVideo_ && ds.videoStreamInfo->codecParameters &&
                          SameVideoParameters(playingVideo_, video);
        if (!keep) {
            if (!replace_parameters(*ds.videoStreamInfo, video, cur.video_extradata())) {
                ZLOG("read_file_header() camera " + Cam(cameraId_) + ": unusable video parameters in [" +
                     files_.current_name() + "]");
                return kFail;
            }
            playingVideo_ = video;
            hasPlayingVideo_ = true;
            // With continuing_ cleared, seekg_to_iframe() looks for a position in this file
            // instead of reading on from its first record, and run() reports the new picture size.
            continuing_ = false;
        }
        ds.isMainStream = true;
        // The audio parameters must be in place before the decoder is built, because the audio
        // decoder is built at the end of that same build, which clears hasAudio if it fails.
        if (cur.has_audio()) {
            if (!ds.audioStreamInfo) ds.audioStreamInfo = std::make_unique<RTSPStreamInfo>();
            if (replace_parameters(*ds.audioStreamInfo, cur.audio_par(), cur.audio_extradata())) ds.hasAudio = true;
        }
        // Other video parameters need a decoder of their own even for the same window.
        if (!keep || !ds.IsDecoderInit() || ds.decoder->Window() != channelHandle_.handle) ++decoderBuilds_;
        // UpdateDecoder() leaves a decoder already built for this window untouched. The forced
        // ReInitDecoder() skips the comparison of stream IDs, which could otherwise keep a decoder
        // with the old parameters.
        return keep ? ds.UpdateDecoder(ds.videoStreamInfo.get(), channelHandle_)
                    : ds.ReInitDecoder(ds.videoStreamInfo.get(), channelHandle_, true);
    } catch (...) {
        // Exceptions become a result code here, so run() still closes the files and reports the
        // end of loading.
        ZLOG_EXCEPTION(std::current_exception());
        return kFail;
    }
}

void Playback::send_time() { RaiseClientEvent(UPDATE_PLAYBACK_TIME, {}, {}, position_.second_of_day(), 0); }

// Without a pending seek this handles one record. With one, it decodes without pacing up to the
// target second within a single pass, then goes on to the next record.
uint32_t Playback::read_video_file(int32_t& sleep) {
    lastWasVideo_ = false;
    if (seekPending_) {
        update_loading(true);
        // Cleared before positioning starts, so an update arriving from here on is noticed by the
        // loop below. An earlier stop() still shows in stopRequested_.
        interrupted_ = false;
        seekPending_ = false;
        if (!seekg_to_iframe()) {
            ZLOG("SeekToFrame() error when seek file camera[" + Cam(cameraId_) + "] at second[" +
                 std::to_string(position_.second) + "], iFrameAdd[" + std::to_string(files_.stored_entry(position_.second)) +
                 "]");
            return kNoRecord;
        }
        // The start second counts as reported, since the client asked for it. After a minute
        // change the client did not ask, so the time is sent: going from 10:04:59 to 10:05:00
        // sends 36300.
        lastReportedSecond_ = position_.second;
        if (continuing_) send_time();
        bool reachedLast = false;
        while (!reloadRequested_ && !interrupted_) {
            const uint32_t r = decode_render_pb_frame(false, position_.second);
            // kNoFrame is normal here: the decoder may need several packets before it gives a
            // picture.
            if (r != kOk && r != kNoFrame) return r;
            if (stopRequested_) return kOk;
            reachedLast = record_.last;
            if (!seeking_ || reachedLast) break;
        }
        update_loading(false);
        // A preview pass (no loop playing) ends with the picture of its second.
        if (reloadRequested_ || interrupted_ || !playing_) return kOk;
        // The file's last record is already consumed, so the minute change must happen now;
        // another read would go past the end.
        if (reachedLast) return after_record(sleep);
    }
    const uint32_t r = decode_render_pb_frame(false, position_.second);
    // No picture yet (a decoder that holds pictures back, a start without key frame): nothing
    // to draw, and playback goes on.
    if (r != kOk && r != kNoFrame) return r;
    return after_record(sleep);
}

// Pacing, position and the minute change after the record just decoded.
uint32_t Playback::after_record(int32_t& sleep) {
    const RecordHeader& h = record_.record.header;
    const bool video = h.recordType == kRecordTypeVideo && !record_.unusable;
    // While seeking, records pass without pacing or time events, so the client sees no times
    // before the one it asked for.
    if (!seeking_) {
        if (video) {
            position_.second = h.sec;
            // The distance to the video record before (the audio records between add theirs),
            // by the speed, less the time since the pause after that one ended.
            const double wait = static_cast<double>(deltaSinceVideo_) / speed_.load() -
                                static_cast<double>(static_cast<uint32_t>(platform::GetTickCount() - pacingMark_));
            // With 40 ms between pictures at speed 2 and 6 ms already spent, the wait is 20 - 6 =
            // 14 ms. With 30 ms spent it is -10, raised to -1, which pause() turns into 1 ms. The
            // upper limit keeps a very low speed within the range of int32_t.
            sleep = static_cast<int32_t>(std::clamp(wait, -1.0, 2.0e9));
            // Several pictures share a second, so the client is told when the second changes, not
            // for each picture.
            if (position_.second != lastReportedSecond_) {
                send_time();
                lastReportedSecond_ = position_.second;
            }
        } else {
            sleep = 1;
        }
    } else {
        sleep = 1;
    }
    lastWasVideo_ = video;
    if (record_.last) {
        // The file ended before the requested second was reached, so there is nothing to show and
        // playback ends.
        if (seeking_) return kNoRecord;
        sleep = 1;
        // 09:59 becomes 10:00. The hour is not wrapped after 23:59, so playback does not start
        // over at the beginning of the same day.
        if (++position_.minute == 60) {
            position_.minute = 0;
            ++position_.hour;
        }
        position_.second = 0;
        // Sends the next pass through the positioning branch, which reports the new minute and,
        // while continuing_ holds, reads the file from its first record.
        seekPending_ = true;
        return kNextMinute;
    }
    return kOk;
}

void Playback::log_read_failure(ReadCode code, bool isPrevFile) {
    // The index entry belongs to the current file, so -1 is logged for the previous one.
    const int32_t entry = isPrevFile ? -1 : files_.stored_entry(position_.second);
    ZLOG("read_video_frame() error when read header camera[" + Cam(cameraId_) + "] at second[" +
         std::to_string(position_.second) + "], iFrameAdd[" + std::to_string(entry) + "]");
    ZLOG("playback file [" + (isPrevFile ? files_.previous_name() : files_.current_name()) + "] camera " +
         Cam(cameraId_) + ": " + ReadCodeText(code));
}

// Reads one record into record_, where after_record() finds it afterwards, and plays or draws it.
// kOk and kNoFrame let the callers go on; the other results end playback, or just the priming when
// isPrevFile is set.
uint32_t Playback::decode_render_pb_frame(bool isPrevFile, int32_t sec) {
    try {
        const ReadCode c = isPrevFile ? files_.next_previous(record_) : files_.next(record_);
        if (c != ReadCode::Ok) {
            // The flag may stem from an earlier record; a failed read must not look like a regular
            // end of file.
            record_.last = false;
            log_read_failure(c, isPrevFile);
            return kNoRecord;
        }
        if (!isPrevFile && files_.bad_second_seen() && !badSecondLogged_) {
            badSecondLogged_ = true;
            ZLOG("playback file [" + files_.current_name() + "] camera " + Cam(cameraId_) +
                 ": video records outside the minute's seconds passed over");
        }
        const RecordHeader& h = record_.record.header;
        if (!isPrevFile) {
            // The sum restarts at the record after a video record. Audio with 10 and 10 ms
            // followed by video with 20 ms gives that video a distance of 40 ms. An unusable video
            // record does not restart it, so its distance passes to the next picture.
            if (videoSeen_) deltaSinceVideo_ = 0;
            deltaSinceVideo_ += h.deltaMs;
            videoSeen_ = h.recordType == kRecordTypeVideo && !record_.unusable;
        }
        // An unusable record is skipped without an error, yet its distance and its last flag still
        // count.
        if (record_.unusable) return kOk;
        RecordPacket pkt;
        if (!pkt.p) return kFail;
        // The packet points into record_'s payload, so record_ must not be read into again until
        // the decoder call has returned.
        PacketFromImage(h.packet, record_.record.payload.data(), pkt.p);
        DecoderStreamInfo& ds = decoderStreamInfo_;
        const bool paused = GlobalVedi::VediFunctions::IsPauseRender.load();
        // Sound that arrives while seeking or paused is dropped, not queued for later.
        // PushAudioPacket() may block until the device has room, and that paces the loop too.
        if (h.recordType != kRecordTypeVideo) {
            // Sound plays at speed 1 only: the sound device's back-pressure would hold every
            // other speed at 1.
            if (ds.hasAudio && !seeking_ && !paused && playing_ && speed_.load() == 1.0f)
                ds.decoder->PushAudioPacket(pkt.p);
            return kOk;
        }
        // The caller owns what DecodeFrame() returns, so the former picture is freed before the
        // pointer is overwritten.
        av_frame_free(&frame_);
        uint32_t result = kFail;
        frame_ = ds.decoder->DecodeFrame(&ds, pkt.p, result);
        // For second 37, records of seconds 35 and 36 are decoded, since later pictures may depend
        // on them, but not drawn. The first record of second 37, or of 38 if 37 has none, clears
        // the flag before the drawing test, so its own picture is shown.
        if (seeking_ && h.sec >= sec) seeking_ = false;
        // A packet the decoder fails on is treated like one without a picture, so a damaged record
        // does not end playback.
        if (result != kOk || !frame_) return kNoFrame;
        // Once interrupted_ is set, the picture belongs to a position the client has left, so it
        // is neither observed nor drawn.
        if (frame_->width > 0 && frame_->height > 0 && !seeking_ && !interrupted_) {
            // Loaded once, so the pointer tested is the pointer called. The observer runs on the
            // loop's thread under lock_, even without a window, and the frame is freed at the next
            // video record.
            if (FrameObserver o = g_frameObserver.load()) {
                TimeInfo t = position_;
                // after_record() moves position_.second later, so the second comes from the record
                // itself.
                t.second = h.sec;
                o(cameraId_, t.second_of_day(), frame_);
            }
            if (channelHandle_.handle) {
                // a window the client destroyed ends playback before SDL draws into it
                if (!platform::IsWindow(channelHandle_.handle)) return kDeviceLost;
                if (!ds.decoder->RenderFrameCPU(frame_, paused, needRestart_)) return kDeviceLost;
            }
        }
        return kOk;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return kFail;
    }
}

bool Playback::seekg_to_iframe() {
    if (continuing_) return true;  // the file is read from its first record
    // Prime means that the current file has to be read from its start with a decoder fed from the
    // minute before; Nothing ends playback.
    switch (files_.seek_for_second(position_.second)) {
        case PlaybackFiles::Seek::Found: return true;
        case PlaybackFiles::Seek::Prime: return decode_prev_file();
        case PlaybackFiles::Seek::Nothing: return false;
    }
    return false;
}

// Primes the decoder with the end of the previous minute; reading then starts at the current
// file's first record. Nothing primed is drawn (seeking stays set: no record reaches second 60).
bool Playback::decode_prev_file() {
    // Each path returns true: priming is an aid, and without a usable previous file the current
    // one is simply read unprimed.
    int h, m;
    if (!PreviousMinute(position_.hour, position_.minute, h, m)) return true;
    const PlaybackOpen r = files_.open_previous(recordPath_, h, m);
    if (r != PlaybackOpen::Ok) {
        if (r == PlaybackOpen::Failure) {
            if (is_file_exists(files_.previous_name().c_str()))
                ZLOG("read_prev_file_header() read playback file fail, camera " + Cam(cameraId_));
            else
                ZLOG("open_prev_video_file() open playback file [" + files_.previous_name() + "] fail");
        }
        return true;
    }
    if (interrupted_ || !files_.seek_priming_range()) {
        files_.close_previous();
        return true;
    }
    while (!interrupted_ && !reloadRequested_ && !stopRequested_) {
        const uint32_t d = decode_render_pb_frame(true, 60);
        // Priming stops at the previous file's last record or at the first failure; what the
        // decoder has taken by then is kept.
        if ((d != kOk && d != kNoFrame) || record_.last) break;
    }
    // The flag described the previous file; left set, it could be taken for the end of the current
    // one.
    record_.last = false;
    files_.close_previous();
    return true;
}
