// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/Player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>

#include "alpr/ALPRCore.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "live/PlayerLog.h"
#include "live/RecordHandOff.h"
#include "record/RecordCamera.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;

using live::Out;
using live::TF;

namespace {
// Runs one camera's live stream on the thread of the client call that starts it: play and resume
// block in run until the stream ends or fails to start, then the same thread releases the decoder
// and the input. isRunning ties the methods together: run claims it under playerLock, stop and
// resume clear it from other threads, and the FFmpeg interrupt callback reads it to break off
// blocking I/O. activeCalls counts the client calls still inside the player, so a forced restart
// can wait for earlier ones before it frees what they use. Recording, plate detection and window
// settings may change while the stream runs; a new window is only flagged through
// isNeedUpdateHandle. The status queries judge the stream's health from the start tick and the
// last frame tick.
uint64_t Now() { return platform::GetTickCount64(); }
}  // namespace

// The order of the tests is the priority, as a later assignment overrides an earlier one. With
// vaIndex 2 and isSupportLPR the answer drops to false, forceGPU lifts it back to true, and
// isEnableAudio drops it to false again. So forceGPU outweighs only the vaIndex rule; image
// processing shapes, audio, VP9, plate detection and isForceCPU all still win over it.
bool DecideUseGPU(const GpuDecisionInput& in) {
    if (!in.useGPU) return false;
    bool gpu = true;
    if (!in.isForceCPU && (in.vaIndex == -1 || !in.isSupportLPR)) gpu = true;
    if (in.vaIndex != -1 && in.isSupportLPR) gpu = false;
    if (!in.isForceCPU && in.forceGPU) gpu = true;
    if (in.isSupportImageProcessing && in.imageProcessingShapes > 0) gpu = false;
    if (in.isEnableAudio) gpu = false;
    if (in.isVP9) gpu = false;
    if (in.enableDetectPlate) gpu = false;
    if (in.isForceCPU) gpu = false;
    return gpu;
}

// Turns a shape given in percent into pixels inside a w by h picture, or falls back to the
// full-width band from areaTop down to the bottom edge.
VAProcessingRect ComputeVAProcessingRect(const std::optional<live::VAShapeRect>& shape, int w, int h, int areaTop) {
    VAProcessingRect r;
    if (shape && shape->Width >= 1 && shape->Height >= 1) {
        int x = static_cast<int>(shape->XPercent * w / 100.0);
        int y = static_cast<int>(shape->YPercent * h / 100.0);
        int width = static_cast<int>(shape->WidthPercent * w / 100.0);
        int height = static_cast<int>(shape->HeightPercent * h / 100.0);
        if (x < 0) x = 0;
        if (y < 0) y = 0;
        // A rectangle that reaches or passes the edge is cut to end one pixel short of it. At w =
        // 1920, XPercent 50 and WidthPercent 50 give x = 960 and width = 960; the sum 1920 is not
        // below w, so width becomes 959. An x at or beyond the right edge yields a width below 1,
        // which the next test rejects.
        if (x + width >= w) width = w - x - 1;
        if (y + height >= h) height = h - y - 1;
        if (width >= 1 && height >= 1) return VAProcessingRect{x, y, width, height};
        // Such a rectangle cannot be cropped: the default band stands instead.
    }
    int top = areaTop;
    if (top < 0) top = 0;
    // A top at or below the bottom edge would leave no rows, so the band then covers the whole
    // picture. This also holds for h = 0, where the result has height 0.
    if (top >= h) top = 0;
    r = VAProcessingRect{0, top, w, h - top};
    return r;
}

// FFmpeg polls this during blocking I/O, and a result of 1 makes it give up the operation. A
// cleared running flag aborts at once, even when no read is being timed.
int FFInterruptCallback(void* ctx) {
    if (!ctx) return 0;
    auto* in = static_cast<InputInterrupt*>(ctx);
    if (in->running && !in->running->load()) return 1;
    // Zero means that no read is being timed, so only the running flag can abort then.
    uint32_t start = in->readStartTick.load();
    if (start == 0) return 0;
    // The unsigned 32-bit subtraction stays right when the tick counter wraps: a start of
    // 0xFFFFFF00 and a current tick of 0x100 give 512 ms. A read is broken off once more than 5000
    // ms have passed.
    return static_cast<uint32_t>(platform::GetTickCount() - start) > 5000 ? 1 : 0;
}

// Both helpers keep a pointer to isRunning, so the player must stay at its address for as long as
// they are in use.
Player::Player() : recordCamera(std::make_unique<RecordCamera>()) {
    interrupt.running = &isRunning;
    decoderStreamInfo.isPlaying = &isRunning;
}

Player::~Player() {
    // Players live in their camera slot until the process ends; nothing is released here so
    // that no media library is called during process exit.
}

void Player::writeLog(const std::string& msg, const char* cFile, int line) {
    VediFunctions::WriteLiveViewLog2(std::string(cameraName) + ": " + msg, cFile ? cFile : "Player", line);
}

int Player::active_calls() const {
    std::lock_guard<std::mutex> g(callsMutex);
    return activeCalls;
}

// Returns false if calls are still inside play or resume after timeoutMs. It does not ask them to
// end; call stop first. A play or resume must not call this for itself, as its own count would
// keep the condition from coming true.
bool Player::wait_calls_ended(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(callsMutex);
    return callsEnded.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return activeCalls == 0; });
}

// Two counters are kept: activeCalls belongs to callsMutex and the condition variable, while
// playRequestCount is atomic so that update_is_render can read it without that lock. Each call
// must be paired with one ended_call.
void Player::began_call() {
    {
        std::lock_guard<std::mutex> g(callsMutex);
        ++activeCalls;
    }
    playRequestCount.fetch_add(1);
}

void Player::ended_call() {
    // Lowered before the waiters are woken, so a thread that returns from the wait no longer sees
    // this call in playRequestCount.
    playRequestCount.fetch_sub(1);
    std::lock_guard<std::mutex> g(callsMutex);
    --activeCalls;
    callsEnded.notify_all();
}

// Sleeps in slices of at most 50 ms so that a stop is noticed soon: 120 ms becomes 50, 50 and 20.
// Returns false if the player was stopped, also when that happened during the last slice.
bool Player::sleep_while_running(uint32_t ms) {
    for (uint32_t slept = 0; slept < ms; slept += 50) {
        if (!isRunning.load()) return false;
        platform::Sleep(ms - slept < 50 ? ms - slept : 50);
    }
    return isRunning.load();
}

// Null becomes an empty string, and text that is too long is cut and still terminated. Callers
// hold playerLock and have seen isRunning false, because the running call reads these buffers.
void Player::copy_name_and_address(const char* name, const char* url) {
    std::snprintf(cameraName, sizeof cameraName, "%s", name ? name : "");
    std::snprintf(decoderStreamInfo.camName, sizeof decoderStreamInfo.camName, "%s", name ? name : "");
    std::snprintf(rtspStreamUrl, sizeof rtspStreamUrl, "%s", url ? url : "");
}

// Derives the recording flags from the settings. EnableMotionRecord alone records only together
// with enableDetectPlate, while ShapeEnablesMotionRecord or enableRecordCamera is enough by
// itself. Without IsSupportRecord nothing records, though enableMotionRecord and
// enableRecordCamera keep their values.
void Player::compute_recording(const live::VASettingView& s, bool enableDetectPlate, bool enableRecordCamera) {
    bool motion = s.EnableMotionRecord || s.ShapeEnablesMotionRecord;
    recorder.enableMotionRecord = motion;
    recorder.enableRecordCamera = enableRecordCamera;
    bool rec = (motion && enableDetectPlate) || enableRecordCamera || s.ShapeEnablesMotionRecord;
    if (!GlobalProvider::IsSupportRecord.load()) rec = false;
    recorder.isRecording = rec;
    sync_recorder_flags();
}

void Player::sync_recorder_flags() {
    RecordCamera* r = recordCamera.get();
    if (!r) return;
    r->cameraId = recorder.cameraId;
    r->enableMotionRecord = recorder.enableMotionRecord.load();
    r->isRecording = recorder.isRecording.load();
    const bool on = recorder.enableRecordCamera.load();
    // The setter is called only on a real change, so repeated syncs with the same settings do not
    // trigger it again.
    if (r->enableRecordCamera.load() != on) r->set_enable_record_camera(on);
}

bool Player::motion_record(const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds) {
    return recordCamera ? recordCamera->motion_record(recordFileName, startTimeSeconds, endTimeSeconds) : false;
}

RecordCamInfoResult Player::record_camera(const char* recordFileName) {
    RecordCamInfoResult res;
    if (recordCamera) recordCamera->record_camera(recordFileName, &res);
    return res;
}

// Gives 0 until the stream's codec parameters are known, so callers must accept a 0 by 0 size.
int Player::video_width() const {
    auto* v = decoderStreamInfo.videoStreamInfo.get();
    return (v && v->codecParameters) ? v->codecParameters->width : 0;
}
int Player::video_height() const {
    auto* v = decoderStreamInfo.videoStreamInfo.get();
    return (v && v->codecParameters) ? v->codecParameters->height : 0;
}

// Blocks for as long as the stream plays. If the camera already runs, name, address, window and
// the decoder and recording flags stay as they are, and the call returns true without a second
// loop. Exceptions are caught here so that ended_call runs on every path; a missed one would make
// later waits on activeCalls time out.
bool Player::play(int id, const char* name, const char* url, bool fileStream, void* handle, bool enableRecordCamera,
                  bool enableDetectPlace, bool enableAudio, bool isRenderFrame, int8_t mode) {
    began_call();
    bool answer = false;
    try {
        // lastLine holds the step reached last. resume writes it to the log, which shows where an
        // earlier call stands.
        lastLine = STEP_PLAY;
        // A value other than zero marks a start in progress. run sets it back to 0 once connected
        // and run_and_end does so after a failure; update_is_render measures a slow start from it.
        playStartTick = Now();
        cameraId = id;
        recorder.cameraId = id;
        recordCamera->cameraId = id;
        vaIndex = live::StoreAccess::GetCameraVAIndex(id);
        isFileStream = fileStream;
        viewMode = mode;
        isEnableAudio = enableAudio;
        {
            SmartLocker l(playerLock);
            if (!isRunning.load()) copy_name_and_address(name, url);
        }
        PLOG(std::string("play camera = ") + cameraName + ", enableDetectPlate = " + TF(enableDetectPlace) +
             ", isRenderFrame = " + TF(isRenderFrame));
        {
            SmartLocker l(playerLock);
            if (!isRunning.load()) {
                decoderStreamInfo.cameraId = id;
                decoderStreamInfo.vaIndex = vaIndex.load();
                decoderStreamInfo.enableDetectPlate = enableDetectPlace && GlobalProvider::IsSupportLPR.load();
                decoderStreamInfo.isRenderFrame = isRenderFrame;
                // Kept here for run, which passes it to compute_recording once the camera's
                // settings are loaded.
                recorder.enableRecordCamera = enableRecordCamera;
                sync_recorder_flags();
                // A null handle keeps the window from before. No update flag is needed here, since
                // run hands the window to UpdateDecoder itself.
                if (handle && handle != channelHandle.handle) {
                    channelHandle.handle = handle;
                    channelHandle.channelIndex = 0;
                }
            }
        }
        // Must run outside playerLock: it lasts for the whole playback, and stop needs that lock
        // to clear isRunning.
        answer = run_and_end();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    ended_call();
    return answer;
}

// Applies the new settings first, then either keeps a stream that still delivers frames or forces
// a restart. In the first case it returns at once while the earlier call goes on reading; in the
// second this thread takes over and blocks like play.
bool Player::resume(const char* name, const char* url, bool fileStream, void* handle, bool enableRecordCamera,
                    bool enableDetectPlace, bool enableAudio, bool isRenderFrame, int8_t mode) {
    began_call();
    bool answer = false;
    try {
        playStartTick = Now();
        PLOG(std::string("resume camera = ") + (name ? name : "") + ", enableDetectPlate = " + TF(enableDetectPlace) +
             ", isRenderFrame = " + TF(isRenderFrame) + ", isRunning = " + TF(isRunning.load()) +
             ", lastLine = " + std::to_string(lastLine.load()));
        update_handle(enableRecordCamera, enableDetectPlace, isRenderFrame, handle, mode);
        // Healthy needs a running stream, a window to draw into and a frame less than 10000 ms
        // old. A last frame 9999 ms ago keeps the stream, one 10000 ms ago restarts it.
        const bool healthy = isRunning.load() && handle && Now() - lastFrameTick.load() < 10000;
        if (healthy) {
            playStartTick = 0;
            live::StoreAccess::SetResolution(cameraId, video_width(), video_height());
            RaiseClientEvent(CAMERA_CONNECTED, {}, {}, cameraId, 1);
            answer = true;
        } else {
            bool go = true;
            // An idle player with a window skips the stop and the wait and goes straight to run. A
            // null handle forces the stop even if frames still arrive.
            if (isRunning.load() || !handle) {
                PLOG(std::string("resume camera = ") + (name ? name : "") + " force stop camera");
                lastLine = STEP_RESUME_FORCE_STOP;
                set_running(false);
                // Every earlier call of this player ends within the read time-outs; this one counts itself.
                std::unique_lock<std::mutex> g(callsMutex);
                // The limit is 1 and not 0 because began_call has already counted this call.
                go = callsEnded.wait_for(g, std::chrono::milliseconds(15000), [&] { return activeCalls <= 1; });
                g.unlock();
                if (go) {
                    // Done only after the earlier calls have left, because they use the decoder
                    // and the input that are freed here. After a time-out nothing is freed and the
                    // call answers false.
                    release();
                    platform::Sleep(1000);
                } else {
                    PLOG("resume: the earlier play call did not end, request dropped");
                }
            }
            if (go) {
                lastLine = STEP_RESUME_RUN;
                // The window left by update_handle reaches the decoder through run, so the pending
                // request is dropped to avoid applying it twice.
                isNeedUpdateHandle = false;
                isFileStream = fileStream;
                isEnableAudio = enableAudio;
                {
                    SmartLocker l(playerLock);
                    if (!isRunning.load()) copy_name_and_address(name, url);
                }
                answer = run_and_end();
            }
        }
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    ended_call();
    return answer;
}

// Pairs run with its cleanup. run leaves isRunning set when it fails, so it is cleared here, or
// the next play would take the camera for running. The lost connection event is raised after the
// release, for a failed start as well as for a normal end.
bool Player::run_and_end() {
    int32_t r = run();
    playStartTick = 0;
    // A play that found the camera already running leaves it to the running call.
    if (r != RUN_ALREADY_RUNNING) {
        set_running(false);
        release();
        RaiseClientEvent(CAMERA_LOST_CONNECTION, {}, {}, cameraId, 1);
    }
    return r == RUN_ENDED || r == RUN_ALREADY_RUNNING;
}

// Takes the camera through opening, settings, decoder choice and registration, then reads until
// the stream ends. Each failure only returns RUN_FAILED; freeing what was opened is left to
// run_and_end.
int32_t Player::run() {
    {
        SmartLocker l(playerLock);
        // Test and set happen under one lock, so of two calls arriving together only one gets past
        // this point.
        if (isRunning.load()) return RUN_ALREADY_RUNNING;
        isRunning = true;
    }
    try {
        lastLine = STEP_RUN_OPEN;
        auto flags = [&] {
            return std::string(", enableDetectPlate = ") + TF(decoderStreamInfo.enableDetectPlate.load()) +
                   ", isRenderFrame = " + TF(decoderStreamInfo.isRenderFrame.load());
        };
        PLOG(std::string("run camera = ") + cameraName + flags());
        if (open_video_stream() != 0) {
            PLOG(std::string("open_video_stream camera = ") + cameraName + " fail" + flags());
            return RUN_FAILED;
        }
        lastLine = STEP_RUN_INIT_DECODER;
        live::VASettingView settings = live::StoreAccess::GetVASetting(cameraId).value_or(live::VASettingView{});
        // Must come before compute_recording, which uses the detection flag to decide whether
        // motion recording takes effect.
        update_enable_detect_plate();
        vaIndex = settings.VAIndex;
        decoderStreamInfo.vaIndex = settings.VAIndex;
        decoderStreamInfo.vaProcessAreaTop = GlobalProvider::VAProcessAreaTop.load();
        decoderStreamInfo.vaProcessingTime = settings.UseLocalVA ? settings.VAProcessingTimeMS : 62;
        compute_recording(settings, decoderStreamInfo.enableDetectPlate.load(), recorder.enableRecordCamera.load());
        // Both this step and find_video_stream_index must succeed before the decoder choice, which
        // reads codecID through videoStreamInfo without a null check.
        if (init_decoder() != 0) {
            PLOG(std::string("init_decoder fail camera = ") + cameraName + flags());
            return RUN_FAILED;
        }
        if (find_video_stream_index() != 0) {
            PLOG(std::string("find_video_stream_index fail camera = ") + cameraName + flags());
            return RUN_FAILED;
        }
        lastLine = STEP_RUN_CHOOSE_DECODER;
        GpuDecisionInput in;
        in.useGPU = VediFunctions::UseGPU.load();
        in.isForceCPU = isForceCPU.load();
        in.vaIndex = vaIndex.load();
        in.isSupportLPR = GlobalProvider::IsSupportLPR.load();
        in.forceGPU = GlobalProvider::ForceGPU.load();
        in.isSupportImageProcessing = GlobalProvider::IsSupportImageProcessing.load();
        // The store is asked only when image processing is supported; otherwise the count is 0 and
        // cannot rule out the GPU.
        in.imageProcessingShapes = in.isSupportImageProcessing
                                       ? live::StoreAccess::ImageProcessingShapeCount(cameraId, viewMode.load() == 5)
                                       : 0;
        in.isEnableAudio = isEnableAudio.load();
        in.isVP9 = decoderStreamInfo.videoStreamInfo->codecID == AV_CODEC_ID_VP9;
        in.enableDetectPlate = decoderStreamInfo.enableDetectPlate.load();
        decoderStreamInfo.isUseGPU = DecideUseGPU(in);

        ChannelHandle window;
        {
            SmartLocker l(playerLock);
            // Copied under the lock so that an update_handle from another thread cannot change the
            // window halfway, and UpdateDecoder can then run without holding playerLock.
            window = channelHandle;
        }
        uint32_t r = decoderStreamInfo.UpdateDecoder(decoderStreamInfo.videoStreamInfo.get(), window);
        if (r == DECODER_ADAPTER_CANNOT_DECODE) {
            PLOG(std::string("Chuyen qua dung CPU cho camera ") + cameraName);
            decoderStreamInfo.isUseGPU = false;
            // This run still fails, but the flag outlives release, so DecideUseGPU answers false
            // when the camera is started again.
            isForceCPU = true;
            alprCore->reset_cam_data(vaIndex.load());
            return RUN_FAILED;
        }
        if (r != 0) {
            PLOG(std::string("Update UpdateDecoder fail for camera = ") + cameraName);
            return RUN_FAILED;
        }
        // Up to here the flag held what the client asked for, which also steered the GPU choice.
        // From now on it tells whether the stream has audio, so the recorder gets audio parameters
        // only if there are some.
        isEnableAudio = decoderStreamInfo.hasAudio;
        lastLine = STEP_RUN_REGISTER;
        // Covers recording that is on at the start. If it is switched on later, update_handle
        // hands over the same parameters.
        if (recorder.isRecording.load()) {
            live::RecordHandOff::add_avcodec_param(
                recordCamera.get(), cameraId, decoderStreamInfo.videoStreamInfo->codecParameters,
                isEnableAudio.load() && decoderStreamInfo.audioStreamInfo ? decoderStreamInfo.audioStreamInfo->codecParameters : nullptr,
                fps);
        }
        const int w = video_width(), h = video_height();
        decoderStreamInfo.vaProcessingShapeRect = ComputeVAProcessingRect(
            live::StoreAccess::GetVAProcessingRect(cameraId), w, h, decoderStreamInfo.vaProcessAreaTop);
        const VAProcessingRect& vr = decoderStreamInfo.vaProcessingShapeRect;
        alprCore->set_cam_data(vaIndex.load(), cameraId, cameraName, cv::Rect(vr.x, vr.y, vr.width, vr.height), w, h);
        Out(std::string("Connect camera ") + cameraName + " ok");
        char buf[512];
        std::snprintf(buf, sizeof buf, "camera %s connected, size = %dx%d, gpu = %d, record = %d, detectPlate= %d",
                      cameraName, w, h, decoderStreamInfo.isUseGPU.load() ? 1 : 0, recorder.isRecording.load() ? 1 : 0,
                      decoderStreamInfo.enableDetectPlate.load() ? 1 : 0);
        PLOG(buf);
        // Connected: the slow start test in update_is_render no longer applies, and the age of the
        // last frame takes its place.
        playStartTick = 0;
        lastLine = STEP_RUN_READ;
        // Blocks until reading ends. Whatever the cause, run then reports RUN_ENDED, which the
        // client call returns as true.
        read_stream();
        Out(std::string("stop camera ") + cameraName + " ok");
        std::snprintf(buf, sizeof buf, "%s, %s, %d", "stop camera ", cameraName, cameraId);
        PLOG(buf);
        return RUN_ENDED;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return RUN_FAILED;
    }
}

// Only clears the flag and does not wait. The thread inside run notices it, also through the
// interrupt callback, and does the release itself; use wait_calls_ended to know when that is over.
// The answer is true even if nothing was running.
bool Player::stop() {
    if (isRunning.load()) {
        set_running(false);
        PLOG(std::string("stop camera = ") + cameraName);
    }
    return true;
}

// Takes playerLock so that the flag cannot change inside a block that tests isRunning and then
// acts on it, as play and run do.
void Player::set_running(bool running) {
    SmartLocker l(playerLock);
    isRunning = running;
}

// Changes the settings of a player that may be running. The result is the pending window flag, so
// it can be true from an earlier request that has not been applied yet, even if this call brought
// the same window.
bool Player::update_handle(bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame, void* handle,
                           int8_t mode) {
    SmartLocker l(playerLock);
    try {
        lastLine = STEP_UPDATE_HANDLE;
        viewMode = mode;
        live::VASettingView s = live::StoreAccess::GetVASetting(cameraId).value_or(live::VASettingView{});
        decoderStreamInfo.vaIndex = s.VAIndex;
        decoderStreamInfo.enableDetectPlate = enableDetectPlace && GlobalProvider::IsSupportLPR.load();
        decoderStreamInfo.isRenderFrame = isRenderFrame;
        decoderStreamInfo.vaProcessingTime = s.UseLocalVA ? s.VAProcessingTimeMS : 62;
        // Read before compute_recording overwrites it, to detect the change from off to on.
        const bool wasRecording = recorder.isRecording.load();
        compute_recording(s, enableDetectPlace, enableRecordCamera);
        // run hands over the codec parameters only if recording is on at the start. When it is
        // switched on during playback, the recorder would otherwise have none; when it was already
        // on, they are not sent twice.
        if (isRunning.load() && !wasRecording && recorder.isRecording.load() && decoderStreamInfo.videoStreamInfo &&
            decoderStreamInfo.videoStreamInfo->codecParameters) {
            live::RecordHandOff::add_avcodec_param(
                recordCamera.get(), cameraId, decoderStreamInfo.videoStreamInfo->codecParameters,
                isEnableAudio.load() && decoderStreamInfo.audioStreamInfo ? decoderStreamInfo.audioStreamInfo->codecParameters : nullptr,
                fps);
        }
        // The same window again, or null, raises no request, so the decoder is not disturbed
        // without need.
        if (handle && handle != channelHandle.handle) {
            channelHandle.handle = handle;
            channelHandle.channelIndex = 0;
            isNeedUpdateHandle = true;
        }
        PLOG(std::string("update_handle camera = ") + cameraName + ", gpu =" + TF(decoderStreamInfo.isUseGPU.load()) +
             ", isRenderFrame = " + TF(isRenderFrame) + ", enableDetectPlate = " + TF(enableDetectPlace));
    } catch (...) {
    }
    return isNeedUpdateHandle.load();
}

// Without plate recognition support the flag is forced off and the client is not asked. If asking
// throws, the former value stays.
void Player::update_enable_detect_plate() {
    try {
        if (!GlobalProvider::IsSupportLPR.load()) {
            decoderStreamInfo.enableDetectPlate = false;
            return;
        }
        CSWrapperReturnResult answer = AskClient(GET_ENABLE_PLATE_DETECT, cameraId, 0);
        decoderStreamInfo.enableDetectPlate = answer.boolValue;
    } catch (...) {
    }
}

void Player::update_handle_info() {
    SmartLocker l(playerLock);
    try {
        // Cleared under the same lock that update_handle holds while setting it, so a window
        // arriving later raises a fresh request and is not lost.
        isNeedUpdateHandle = false;
        update_enable_detect_plate();
        // Detection on the GPU with drawing off turns drawing on. As a result update_is_render no
        // longer asks for a channel reset for this camera.
        if (!decoderStreamInfo.isRenderFrame.load() && decoderStreamInfo.enableDetectPlate.load() &&
            decoderStreamInfo.isUseGPU.load())
            decoderStreamInfo.isRenderFrame = true;
        if (decoderStreamInfo.enableDetectPlate.load()) vaIndex = live::StoreAccess::GetCameraVAIndex(cameraId);
    } catch (...) {
    }
}

// Null and empty shape lists are treated alike: the areas stored for the camera are cleared, so
// shapes removed by the user stop taking effect. View mode 5 selects the preview shapes.
void Player::update_image_processing(int camWidth, int camHeight) {
    if (!GlobalProvider::IsSupportImageProcessing.load()) return;
    const bool preview = viewMode.load() == 5;
    auto shapes = live::StoreAccess::ImageProcessingShapes(cameraId, preview);
    if (shapes && !shapes->empty()) {
        hasImageProcessing = imageProcessing->set_camera_area_info(shapes, cameraId, camWidth, camHeight, viewMode.load());
    } else {
        hasImageProcessing = false;
        imageProcessing->clear_camera_area_info(cameraId);
    }
}

// Returns true if the player can be left alone. False means that it streams without drawing, that
// more than one play or resume is inside, that a start takes over 10000 ms, or that no frame came
// for over 15000 ms. A play begun at tick 50000 and still unconnected gives true at 60000 and
// false at 60001. Only the first case raises an event.
bool Player::update_is_render(bool) {
    const uint64_t now = Now();
    if (isStreaming.load() && !decoderStreamInfo.isRenderFrame.load()) {
        Out("RESET_CHANNEL_HANDLE by update_is_render " + std::to_string(cameraId));
        PLOG(std::string("update_is_render camera = ") + cameraName);
        RaiseClientEvent(RESET_CHANNEL_HANDLE, {}, {}, cameraId, 0);
        return false;
    }
    if (playRequestCount.load() > 1) return false;
    uint64_t start = playStartTick.load();
    if (start != 0 && now - start > 10000) return false;
    if (isStreaming.load() && now - lastFrameTick.load() > 15000) return false;
    return true;
}

// A camera that is still connecting is not streaming and so does not count as hanging;
// update_is_render covers that phase through playStartTick.
bool Player::is_camera_hangs() { return isStreaming.load() && Now() - lastFrameTick.load() > 15000; }

bool Player::is_wait_detecting(bool isSet) {
    // Loaded once so that the value compared with -1 is the one passed on, even if another thread
    // changes vaIndex in between.
    int32_t va = vaIndex.load();
    if (va != -1 && isStreaming.load() && decoderStreamInfo.enableDetectPlate.load())
        return alprCore->is_wait_detecting(va, isSet);
    return false;
}

// Frees what a run built. It must only be called when no run is using the player. Each step has
// its own try block, so an exception in one does not keep the later ones from running. A second
// call, as when resume follows a finished run_and_end, finds frame and formatContext null and
// skips them.
void Player::release() {
    lastLine = STEP_RELEASE;
    try {
        if (frame) av_frame_free(&frame);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    try {
        decoderStreamInfo.decoder->Destroy();
        decoderStreamInfo.decoder->DestroyDrawing();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    try {
        // The way to free depends on how far opening got: an opened input must be closed, while a
        // context that was only allocated has no input to close and is just freed.
        if (formatContext) {
            // The demuxer owns its I/O context: closing the input closes it once.
            if (isInputOpened) avformat_close_input(&formatContext);
            else avformat_free_context(formatContext);
            formatContext = nullptr;
        }
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    try {
        bgrConverter.reset();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    try {
        alprCore->reset_cam_data(vaIndex.load());
        live::RecordHandOff::release(recordCamera.get(), cameraId);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    isInputOpened = false;
    isNeedUpdateHandle = false;
    // A tick left over from the last read would look older than 5000 ms at the next start, and the
    // interrupt callback would abort the opening at once.
    interrupt.readStartTick = 0;
}
