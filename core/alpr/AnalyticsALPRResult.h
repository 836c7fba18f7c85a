// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The analysis queue and its thread: copies of plate tracks (and end markers of finished tracks)
// are queued for all cameras, held while their images are out at the outside recognition service,
// then analysed one at a time: plate text, direction, snapshots and the result to the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "alpr/AnalyticsResultData.h"
#include "alpr/StageTimes.h"

class AnalyticsALPRResult {
public:
    // Sends readings of a new copy to the outside recognition service, marking them in the copy;
    // true when afterwards some reading of the copy waits for an answer.
    using SendStep = std::function<bool(AnalyticsResultData& record)>;

    AnalyticsALPRResult();
    ~AnalyticsALPRResult();
    AnalyticsALPRResult(const AnalyticsALPRResult&) = delete;
    AnalyticsALPRResult& operator=(const AnalyticsALPRResult&) = delete;

    std::deque<std::unique_ptr<AnalyticsResultData>> resultQueue;
    std::atomic<bool> isRunningAnalytics{false};
    std::thread analyticsThread;
    int32_t imageCounter = 0;
    std::atomic<bool> isPauseAnalytics{false};

    // Starts the analysis thread once. Throws "Start analytics thread fail!" when no thread can
    // be made (and leaves the running flag clear so that a later start tries again).
    void start_thread();
    // Stops the analysis thread and waits until it has finished the record it is analysing.
    void release();

    // Queues a copy of track plateIndex of the slot mData (read under the caller's track lock).
    // send, when given, is the outside-service step for the copy; see push_copy.
    // mData may be the slot or a pointer to it.
    template <class Slot>
    void push(const Slot& mData, int32_t plateIndex, const SendStep& send = {});
    // Queues the end marker of track plateIndex of mData: the image ids of the readings that
    // its early copy did not hold.
    template <class Slot>
    void push_end(const Slot& mData, int32_t plateIndex);

    // Queues a filled track copy. The copy is queued before send runs and the queue stays locked
    // until send has returned, so an answer the client gives inside the send reaches the copy.
    void push_copy(std::unique_ptr<AnalyticsResultData> record, const SendStep& send = {});
    // Queues the end marker of track plateIndex of a plate session. matIndexes are the image ids of
    // every reading the track held at its end; those its early copy holds are left out, so every
    // reading's use is given back once. Nothing is queued when no reading is left.
    void push_end_marker(int32_t detectionSessionId, int16_t plateIndex, const std::vector<int32_t>& matIndexes);

    static int AnalyticsThreadProc(void* context);
    bool has_detection_plate(const AnalyticsResultData* resultData) const;
    void analysis(AnalyticsResultData* resultData);
    void analysis_vn_proc(AnalyticsResultData* resultData);
    void analysis_proc(AnalyticsResultData* resultData);

    void set_recognition_result_from_other_server(int32_t vaIndex, const char* licensePlateNumber, float confidence,
                                                  int32_t detectionIndex, int32_t plateWidth, int32_t score3,
                                                  bool isLowConf, bool notFoundPlate, int16_t px, int16_t py);

    // One pass of the thread after its sleep: takes at most one record and analyses it. Answers
    // whether a record was analysed.
    bool run_one_pass();

    // Number of queued records (copies and end markers).
    size_t queued_count() const;

    // Stage times of the track copies since the last reset: from queuing to being taken, and
    // their analysis (choice, direction, snapshots, delivery).
    StageSummary copy_wait() const { return copyWait_.summary(); }
    StageSummary copy_analysis() const { return copyAnalysis_.summary(); }
    void reset_stage_times() {
        copyWait_.reset();
        copyAnalysis_.reset();
    }

    // How threads are made (tests replace it to refuse).
    std::function<bool(std::thread&, std::function<void()>)> threadStarter;

private:
    // Readings of each early-copied track (by plate session and track) that the copy holds.
    int32_t take_handed_over(int32_t detectionSessionId, int16_t plateIndex);
    void remember_handed_over(int32_t detectionSessionId, int16_t plateIndex, int32_t count);
    struct HandedOver {
        int32_t detectionSessionId;
        int16_t plateIndex;
        int32_t count;
    };
    std::deque<HandedOver> handedOver_;

    StageTimes copyWait_, copyAnalysis_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::mutex lifeMutex_;  // start_thread / release
};

// Releases one use of the stored image of each used entry of the record.
void update_num_use_detect_mat(const AnalyticsResultData* resultData);

template <class Slot>
void AnalyticsALPRResult::push(const Slot& m, int32_t t, const SendStep& send) {
    if constexpr (std::is_pointer_v<Slot>) {
        if (m) push(*m, t, send);
        return;
    } else {
    auto rec = std::make_unique<AnalyticsResultData>();
    int32_t count = m.plateResultCount[t];
    if (count < 0) count = 0;
    if (count > COMMON_COST::maxAnalyzeResults) count = COMMON_COST::maxAnalyzeResults;
    rec->resultCount = count;
    for (int32_t i = 0; i < count; ++i) {
        const AnalyzeResult& src = m.plateResults[t][i];
        AnalyzeResult& dst = rec->results[i];
        dst.copy(src);
        std::memcpy(dst.licensePlate, src.licensePlate, sizeof dst.licensePlate);
        std::memcpy(dst.countryCode, src.countryCode, sizeof dst.countryCode);
        dst.licensePlate[sizeof dst.licensePlate - 1] = '\0';
        dst.countryCode[sizeof dst.countryCode - 1] = '\0';
        if (dst.isVN && !dst.isLowConf) rec->hasConfidentResult = true;
        if (dst.isWaitingServer) rec->isWaitingServer = true;
    }
    rec->cameraId = m.cameraId;
    rec->detectionSessionId = m.detectionSessionId;
    rec->vaRectHeight = static_cast<int16_t>(m.vaRectHeight);
    rec->vaRectWidth = static_cast<int16_t>(m.vaRectWidth);
    rec->useOtherServerVA = m.useOtherServerVA;
    rec->enableMotionDirectionDetect = m.enableMotionDirectionDetect;
    rec->inMotionDirection = m.inMotionDirection;
    rec->cameraAngle = m.cameraAngle;
    rec->steep = m.steep;
    rec->priorityEnter = m.priorityEnter;
    rec->plateIndex = static_cast<int16_t>(t);
    push_copy(std::move(rec), send);
    }
}

template <class Slot>
void AnalyticsALPRResult::push_end(const Slot& m, int32_t t) {
    if constexpr (std::is_pointer_v<Slot>) {
        if (m) push_end(*m, t);
        return;
    } else {
    int32_t count = m.plateResultCount[t];
    if (count < 0) count = 0;
    if (count > COMMON_COST::maxAnalyzeResults) count = COMMON_COST::maxAnalyzeResults;
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) ids.push_back(m.plateResults[t][i].matIndex);
    push_end_marker(m.detectionSessionId, static_cast<int16_t>(t), ids);
    }
}
