// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/AnalyticsALPRResult.h"
#include "base/Console.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

#include "alpr/AnalysisImageAccess.h"
#include "alpr/OutsideRecognition.h"
#include "alpr/PlateTextChoice.h"
#include "alpr/Snapshots.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// Works off queued track copies and end markers on one background thread. Producers add records
// through push_copy and push_end_marker; run_one_pass takes at most one ready record, while
// set_recognition_result_from_other_server fills in answers for copies still queued. A taken copy
// goes through one of two text choices, then result fields, snapshots and delivery, and its image
// uses are given back last. The queue and the handed-over counts rely on vaAnalyticsLock, starting
// and stopping on lifeMutex_.
constexpr uint64_t kServerWaitMs = 15000;
constexpr size_t kHandedOverMemory = 512;  // far above the 12 x 6 tracks that can be open at once

bool anyEntryWaiting(const AnalyticsResultData& r) {
    for (int i = 0; i < r.resultCount; ++i)
        if (r.results[i].isWaitingServer) return true;
    return false;
}

}  // namespace

AnalyticsALPRResult::AnalyticsALPRResult()
    : threadStarter([](std::thread& t, std::function<void()> body) { return platform::StartThread(t, std::move(body)); }) {}

AnalyticsALPRResult::~AnalyticsALPRResult() { release(); }

void AnalyticsALPRResult::start_thread() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (isRunningAnalytics.load()) return;
    if (analyticsThread.joinable() && analyticsThread.get_id() == std::this_thread::get_id()) {
        // Restarted from a result callback after a release there: this thread simply goes on.
        isRunningAnalytics.store(true);
        return;
    }
    // A thread that has left its loop stays joinable, and assigning a new thread to a joinable
    // std::thread would terminate the process.
    if (analyticsThread.joinable()) analyticsThread.join();
    SmartLocker lock(analysis_images::vaAnalyticsLock());
    // Set before the thread is made, since the thread procedure returns at once when it finds the
    // flag clear.
    isRunningAnalytics.store(true);
    bool started = false;
    try {
        started = threadStarter && threadStarter(analyticsThread, [this] {
            ZLOG_GUARD({ AnalyticsThreadProc(this); });
        });
    } catch (...) {
        started = false;
    }
    if (!started) {
        isRunningAnalytics.store(false);
        throw std::runtime_error("Start analytics thread fail!");
    }
}

void AnalyticsALPRResult::release() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    {
        // Changing the flag under wakeMutex_ keeps it from falling between the waiter's check and
        // its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> g(wakeMutex_);
        isRunningAnalytics.store(false);
    }
    wake_.notify_all();
    // Released from a result callback on the analysis thread itself: it ends after the callback
    // returns, and the next start or release (on another thread) joins it.
    if (analyticsThread.joinable() && analyticsThread.get_id() != std::this_thread::get_id()) analyticsThread.join();
}

int AnalyticsALPRResult::AnalyticsThreadProc(void* context) {
    auto* self = static_cast<AnalyticsALPRResult*>(context);
    if (!self->isRunningAnalytics.load()) return 0;
    while (self->isRunningAnalytics.load()) {
        {
            std::unique_lock<std::mutex> g(self->wakeMutex_);
            // Only a stop ends this wait early. New records do not notify, so they are found after
            // the timeout, and this loop takes no more than one record per 100 ms.
            self->wake_.wait_for(g, std::chrono::milliseconds(100), [self] { return !self->isRunningAnalytics.load(); });
        }
        if (!self->isRunningAnalytics.load()) break;
        ZLOG_GUARD({ self->run_one_pass(); });
    }
    return 0;
}

bool AnalyticsALPRResult::run_one_pass() {
    if (isPauseAnalytics.load()) return false;
    std::unique_ptr<AnalyticsResultData> taken;
    {
        SmartLocker lock(analysis_images::vaAnalyticsLock());
        if (resultQueue.empty()) return false;
        std::unique_ptr<AnalyticsResultData> r = std::move(resultQueue.front());
        resultQueue.pop_front();
        if (r->isEndMarker) {
            // A marker goes to the back while a copy of its session is still queued, so its images
            // are given back after that copy's analysis.
            if (has_detection_plate(r.get())) resultQueue.push_back(std::move(r));
            else taken = std::move(r);
        } else if (!r->isWaitingServer) {
            taken = std::move(r);
        } else if (r->waitStartTime == 0) {
            // The clock starts when a pass first meets the waiting copy, not when it was queued;
            // zero means not started. Started at tick 1000, the copy keeps going to the back
            // through tick 15999 (14999 ms) and is taken from tick 16000 on, with the answers it
            // has by then.
            r->waitStartTime = platform::GetTickCount64();
            resultQueue.push_back(std::move(r));
        } else if (platform::GetTickCount64() - r->waitStartTime < kServerWaitMs) {
            resultQueue.push_back(std::move(r));
        } else {
            ZLOG("Remove analysis " + std::to_string(r->detectionSessionId) +
                 ", because waiting for the server to detect lpr it takes too long");
            taken = std::move(r);
        }
    }
    if (!taken) return false;
    const uint64_t started = StageClockMicros();
    const bool copy = !taken->isEndMarker;
    if (copy) copyWait_.add(started - taken->queuedMicros);
    // This pass has dropped the queue lock, so tracks can queue meanwhile. An answer for this
    // record now comes too late, as only queued records are searched.
    analysis(taken.release());
    if (copy) copyAnalysis_.add(StageClockMicros() - started);
    return true;
}

size_t AnalyticsALPRResult::queued_count() const {
    SmartLocker lock(analysis_images::vaAnalyticsLock());
    return resultQueue.size();
}

// Scans without locking, so the caller must hold vaAnalyticsLock. Markers are skipped, or two
// markers of one session would keep each other queued.
bool AnalyticsALPRResult::has_detection_plate(const AnalyticsResultData* rd) const {
    for (const auto& r : resultQueue)
        if (!r->isEndMarker && r->detectionSessionId == rd->detectionSessionId) return true;
    return false;
}

void AnalyticsALPRResult::push_copy(std::unique_ptr<AnalyticsResultData> record, const SendStep& send) {
    if (!record) return;
    SmartLocker lock(analysis_images::vaAnalyticsLock());
    // Remembered before sending, so the later end marker leaves out the readings this copy gives
    // back, even if send throws.
    if (record->plateIndex >= 0)
        remember_handed_over(record->detectionSessionId, record->plateIndex, record->resultCount);
    AnalyticsResultData* queued = record.get();
    queued->queuedMicros = StageClockMicros();
    resultQueue.push_back(std::move(record));
    if (send) {
        try {
            send(*queued);
        } catch (...) {
            queued->isWaitingServer = anyEntryWaiting(*queued);
            throw;
        }
    }
    // Recomputed from the entries rather than taken from send's return value, because an answer
    // given during the send may already have settled some.
    queued->isWaitingServer = anyEntryWaiting(*queued);
}

void AnalyticsALPRResult::push_end_marker(int32_t detectionSessionId, int16_t plateIndex,
                                          const std::vector<int32_t>& matIndexes) {
    SmartLocker lock(analysis_images::vaAnalyticsLock());
    // Consumes the remembered count. With ids {11, 12, 13, 14, 15} and an early copy of 3
    // readings, first is 3 and the marker lists 14 and 15. Without a copy, -1 becomes 0 and the
    // list starts at 11; with a copy of 5, nothing is queued.
    int32_t first = take_handed_over(detectionSessionId, plateIndex);
    if (first < 0) first = 0;
    if (static_cast<size_t>(first) >= matIndexes.size()) return;
    auto marker = std::make_unique<AnalyticsResultData>();
    int32_t count = 0;
    for (size_t i = first; i < matIndexes.size() && count < COMMON_COST::maxAnalyzeResults; ++i)
        marker->results[count++].matIndex = matIndexes[i];
    marker->resultCount = count;
    marker->isEndMarker = true;
    marker->detectionSessionId = detectionSessionId;
    marker->plateIndex = plateIndex;
    marker->queuedMicros = StageClockMicros();
    resultQueue.push_back(std::move(marker));
}

// The caller holds vaAnalyticsLock. A second copy of the same track replaces the count, and the
// 513th entry pushes out the oldest.
void AnalyticsALPRResult::remember_handed_over(int32_t sid, int16_t t, int32_t count) {
    for (auto& h : handedOver_)
        if (h.detectionSessionId == sid && h.plateIndex == t) {
            h.count = count;
            return;
        }
    handedOver_.push_back({sid, t, count});
    if (handedOver_.size() > kHandedOverMemory) handedOver_.pop_front();
}

// Answers -1 for a track with no remembered copy. Erasing the entry keeps a later track with the
// same session and index from inheriting its count.
int32_t AnalyticsALPRResult::take_handed_over(int32_t sid, int16_t t) {
    for (auto it = handedOver_.begin(); it != handedOver_.end(); ++it)
        if (it->detectionSessionId == sid && it->plateIndex == t) {
            int32_t c = it->count;
            handedOver_.erase(it);
            return c;
        }
    return -1;
}

void update_num_use_detect_mat(const AnalyticsResultData* rd) {
    for (int i = 0; i < rd->resultCount; ++i) analysis_images::remove_detect_mat(rd->results[i].matIndex);
}

// Takes ownership of the record. Image uses are given back after the choice, which still looks
// images up by id, and the separate try blocks keep a failed choice from skipping that step.
void AnalyticsALPRResult::analysis(AnalyticsResultData* resultData) {
    std::unique_ptr<AnalyticsResultData> own(resultData);
    if (!own) return;
    if (!own->isEndMarker) {
        try {
            if (own->useOtherServerVA) analysis_proc(own.get());
            else analysis_vn_proc(own.get());
        } catch (...) {
            ZLOG_EXCEPTION(std::current_exception());
        }
    }
    try {
        update_num_use_detect_mat(own.get());
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

// Writes the log entry even when the choice yields no result; in that case nothing is delivered.
void AnalyticsALPRResult::analysis_vn_proc(AnalyticsResultData* rd) {
    const ImageLookup lookup = [](int32_t id) { return analysis_images::get_detect_mat(id); };
    PlateChoice choice = choose_vn_plate(*rd, lookup);
    if (GlobalProvider::LogLevel.load() == 0) ZLOG(choice.logEntry);
    if (choice.outcome == PlateOutcome::NoResult) return;
    auto result = std::make_shared<LicensePlateRecognitionResult>();
    result->licensePlateNumber = choice.licensePlateNumber;
    result->confidence = choice.confidence;
    result->notFoundPlate = choice.notFoundPlate;
    if (!choice.consoleLine.empty()) console::ConsoleLine(choice.consoleLine);
    fill_result_common_fields(*result, *rd, choice.records, choice.best, false);
    write_result_snapshots(*result, *rd, choice.records, choice.best, choice.image, choice.mainImageId, false,
                           imageCounter, lookup);
    deliver_result(std::move(result));
}

// Also carries a separate search text. Logging waits until the common fields are filled, since the
// entry takes inDirection from the result.
void AnalyticsALPRResult::analysis_proc(AnalyticsResultData* rd) {
    const ImageLookup lookup = [](int32_t id) { return analysis_images::get_detect_mat(id); };
    PlateChoice choice = choose_other_server_plate(*rd, lookup);
    if (choice.outcome == PlateOutcome::NoResult) return;
    auto result = std::make_shared<LicensePlateRecognitionResult>();
    result->licensePlateNumber = choice.licensePlateNumber;
    result->licensePlateNumberSearch = choice.licensePlateNumberSearch;
    result->confidence = choice.confidence;
    result->notFoundPlate = choice.notFoundPlate;
    fill_result_common_fields(*result, *rd, choice.records, choice.best, true);
    if (GlobalProvider::LogLevel.load() == 0) ZLOG(other_server_log_entry(*rd, choice.best, result->inDirection));
    write_result_snapshots(*result, *rd, choice.records, choice.best, choice.image, choice.mainImageId, true,
                           imageCounter, lookup);
    deliver_result(std::move(result));
}

// Applies one answer to each queued entry with this detectionIndex, which may sit in several
// records. The first argument is ignored.
void AnalyticsALPRResult::set_recognition_result_from_other_server(int32_t, const char* licensePlateNumber,
                                                                   float confidence, int32_t detectionIndex,
                                                                   int32_t plateWidth, int32_t score3, bool isLowConf,
                                                                   bool notFoundPlate, int16_t px, int16_t py) {
    const OutsideAnswer answer(licensePlateNumber, confidence, plateWidth, score3, isLowConf, notFoundPlate, px, py);
    SmartLocker lock(analysis_images::vaAnalyticsLock());
    for (auto& rp : resultQueue) {
        AnalyticsResultData& r = *rp;
        if (r.resultCount <= 0) continue;
        for (int i = 0; i < r.resultCount; ++i)
            if (r.results[i].detectionIndex == detectionIndex) take_outside_answer(r.results[i], answer, false);
        // A record stays held while another of its entries still waits; once none does, the next
        // pass that reaches it takes it.
        r.isWaitingServer = anyEntryWaiting(r);
    }
}
