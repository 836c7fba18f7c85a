// Floor 3, analytics/ (includes platform, base, image_processing).
// The face and parking workers of a camera: their starts and their thread loops.
#include <algorithm>
#include <stdexcept>

#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Console.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// A period of 0 or less would make a worker spin.
constexpr int32_t kMinWorkerPeriodMs = 50;
// A worker sleeps its period in slices of this length, so that a stop request is seen at once.
constexpr int32_t kStopSliceMs = 20;

// Sleeps ms unless running is cleared meanwhile; false when it was.
bool SleepWhile(const std::atomic<bool>& running, int32_t ms) {
    // 50 ms is slept as 20, 20 and 10; a stop is noticed between slices.
    while (ms > 0 && running.load()) {
        const int32_t slice = std::min(ms, kStopSliceMs);
        platform::Sleep(static_cast<uint32_t>(slice));
        ms -= slice;
    }
    return running.load();
}

}  // namespace

template <class F>
void DetectResultCameraData::start_worker(std::atomic<bool>& enabled, std::atomic<bool>& started,
                                          std::atomic<bool>& running, std::thread& thread, F& entry,
                                          const char* exportName, const char* missingText, const char* refusedText,
                                          int (*proc)(void*)) {
    // Held through the whole start, so two callers cannot both find started false.
    std::lock_guard<std::mutex> g(thread_lock);
    if (started.load() || !enabled.load() || (api && api->is_paused())) return;
    // Set before the lookup, so a missing export is reported once and not looked up again while
    // started stays set.
    started = true;
    if (!entry) {
        entry = api ? api->find_function<F>(exportName) : nullptr;
        if (!entry) {
            console::ConsoleLine(missingText);
            return;
        }
    }
    // A std::thread that is still joinable must not be assigned over; that would terminate the
    // process.
    platform::JoinThread(thread);  // one that ended after an earlier stop
    // Has to precede the start: run_worker tests running first and would return at once on false.
    running = true;
    // The thread holds a bare this, so the object must outlive it.
    if (!platform::StartThread(thread, [this, proc] { proc(this); })) throw std::runtime_error(refusedText);
}

void DetectResultCameraData::init_face_detector() {
    start_worker(face_enabled, face_started, face_thread_running, face_thread, detect_face_entry, "detect_face",
                 "could not locate the function", "Start face processing thread fail!", &DetectFaceThreadProc);
}

void DetectResultCameraData::init_parking_lot_detector() {
    start_worker(parking_enabled, parking_started, parking_thread_running, parking_thread, detect_parking_lot_entry,
                 "detect_parking_lot", "could not locate the function detect parking lot",
                 "Start parking lot processing thread fail!", &DetectParkingLotThreadProc);
}

// One round sleeps, then runs pass if a frame is pending. The loop holds the lock just to read or
// clear the flag and not during pass, so a long detection does not keep others waiting for it
// here.
void DetectResultCameraData::run_worker(std::atomic<bool>& running, std::atomic<int32_t>& period,
                                        MyCriticalSection& lock, std::atomic<bool>& pending,
                                        void (DetectResultCameraData::*pass)()) {
    ZLOG_GUARD({
        while (running.load()) {
            // The period is read anew each round, so a change takes effect on the next one; 0
            // gives 50 ms, 200 stays 200.
            if (!SleepWhile(running, std::max(kMinWorkerPeriodMs, period.load()))) break;
            // pending is left as it is, so a waiting frame can be taken up after the pause.
            if (camera_paused.load()) continue;
            {
                SmartLocker l(lock);
                if (!pending.load()) continue;
            }
            (this->*pass)();
            SmartLocker l(lock);
            // The loop clears the flag only after pass has returned, not when it picks the frame
            // up.
            pending = false;
        }
    });
}

// Static because start_worker takes a plain function pointer; context is the this that its lambda
// hands over.
int DetectResultCameraData::DetectFaceThreadProc(void* context) {
    auto* self = static_cast<DetectResultCameraData*>(context);
    self->run_worker(self->face_thread_running, self->face_period_ms, self->face_lock, self->face_frame_pending,
                     &DetectResultCameraData::detect_face_proc);
    return 0;
}

int DetectResultCameraData::DetectParkingLotThreadProc(void* context) {
    auto* self = static_cast<DetectResultCameraData*>(context);
    self->run_worker(self->parking_thread_running, self->parking_period_ms, self->parking_lock,
                     self->parking_frame_pending, &DetectResultCameraData::detect_parking_lot_proc);
    return 0;
}
