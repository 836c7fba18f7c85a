// The hand-over from the plate tracks to the analysis queue: the queued record and the operations
// that the tracks and the core call on the analysis object.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "alpr/AnalyzeResult.h"
#include "alpr/COMMON_COST.h"

class ALPRCoreData;

// One record of the analysis queue: a copy of one plate track with the slot settings that the
// analysis needs, or an end marker that lists the image ids of a finished track.
class AnalyticsResultData {
public:
    AnalyzeResult results[COMMON_COST::maxAnalyzeResults];
    int32_t resultCount = 0;
    bool hasConfidentResult = false;
    bool isWaitingServer = false;
    uint64_t waitStartTime = 0;
    int16_t vaRectWidth = 0;
    double cameraAngle = 0;
    double steep = 0;
    bool priorityEnter = true;
    bool useOtherServerVA = false;
    bool enableMotionDirectionDetect = false;
    bool inMotionDirection = true;
    bool isEndMarker = false;
    int32_t cameraId = 0;
    int32_t detectionSessionId = 0;
    int16_t vaRectHeight = 0;
};

// The analysis queue and its thread, embedded in the core.
class AnalyticsALPRResult {
public:
    AnalyticsALPRResult();
    ~AnalyticsALPRResult();
    AnalyticsALPRResult(const AnalyticsALPRResult&) = delete;
    AnalyticsALPRResult& operator=(const AnalyticsALPRResult&) = delete;

    // Starts the analysis thread once; throws "Start analytics thread fail!" when it cannot start.
    void start_thread();
    // Stops the analysis thread and waits for it (bounded).
    void release();
    // Queues a copy of track plateIndex of slot mData. Called with setDetectResultLock held.
    void push(ALPRCoreData* mData, int32_t plateIndex);
    // Queues the end marker of that track unless one of its plate session is queued already.
    void push_end(ALPRCoreData* mData, int32_t plateIndex);

    // Guarded by vaAnalyticsLock.
    std::deque<std::unique_ptr<AnalyticsResultData>> resultQueue;
    std::atomic<bool> isRunningAnalytics{false};
    std::thread analyticsThread;
    int32_t imageCounter = 0;
    std::atomic<bool> isPauseAnalytics{false};
};

// Camera-position code to the view angle in degrees.
double convert_cam_pos_to_ang(int16_t camPos);
