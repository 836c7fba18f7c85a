// Stand-in of the analysis queue until the analysis thread lands (delete at merge): it records
// what the tracks hand over and analyses nothing.
#include <algorithm>
#include <cstring>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"

namespace {
// Turns plate tracks into queue records and keeps the newest 1000 of them in resultQueue for
// whoever inspects it. Both push calls fill a record from the slot and append it under
// vaAnalyticsLock; starting and releasing only switch the running flag, with no thread behind it.
// The camera-position conversion stands apart from the queue.
constexpr size_t kKeptRecords = 1000;

void Append(AnalyticsALPRResult* a, std::unique_ptr<AnalyticsResultData> r) {
    // Dropping the oldest before adding keeps the size at 1000 or less. The caller must hold
    // vaAnalyticsLock.
    if (a->resultQueue.size() >= kKeptRecords) a->resultQueue.pop_front();
    a->resultQueue.push_back(std::move(r));
}
}  // namespace

AnalyticsALPRResult::AnalyticsALPRResult() = default;
AnalyticsALPRResult::~AnalyticsALPRResult() = default;

void AnalyticsALPRResult::start_thread() {
    SmartLocker g(AlprStore::vaAnalyticsLock());
    isRunningAnalytics.store(true);
}

void AnalyticsALPRResult::release() { isRunningAnalytics.store(false); }

void AnalyticsALPRResult::push(ALPRCoreData* mData, int32_t plateIndex) {
    if (!mData || plateIndex < 0 || plateIndex >= COMMON_COST::plateIndexSupport) return;
    auto r = std::make_unique<AnalyticsResultData>();
    r->resultCount = mData->plateResultCount[plateIndex];
    for (int i = 0; i < r->resultCount; ++i) {
        const AnalyzeResult& e = mData->plateResults[plateIndex][i];
        r->results[i] = e;
        if (e.isVN && !e.isLowConf) r->hasConfidentResult = true;
        if (e.isWaitingServer) r->isWaitingServer = true;
    }
    r->cameraId = mData->cameraId;
    r->detectionSessionId = mData->detectionSessionId;
    r->vaRectHeight = static_cast<int16_t>(mData->vaRectHeight);
    r->vaRectWidth = static_cast<int16_t>(mData->vaRectWidth);
    r->useOtherServerVA = mData->useOtherServerVA;
    r->enableMotionDirectionDetect = mData->enableMotionDirectionDetect;
    r->inMotionDirection = mData->inMotionDirection;
    r->cameraAngle = mData->cameraAngle;
    r->steep = mData->steep;
    r->priorityEnter = mData->priorityEnter;
    SmartLocker g(AlprStore::vaAnalyticsLock());
    Append(this, std::move(r));
}

void AnalyticsALPRResult::push_end(ALPRCoreData* mData, int32_t plateIndex) {
    if (!mData || plateIndex < 0 || plateIndex >= COMMON_COST::plateIndexSupport) return;
    SmartLocker g(AlprStore::vaAnalyticsLock());
    // The search and the append share one lock, so two calls for the same session cannot both find
    // no marker and queue one each.
    for (const auto& q : resultQueue)
        if (q->isEndMarker && q->detectionSessionId == mData->detectionSessionId) return;
    auto r = std::make_unique<AnalyticsResultData>();
    r->resultCount = mData->plateResultCount[plateIndex];
    for (int i = 0; i < r->resultCount; ++i) r->results[i].matIndex = mData->plateResults[plateIndex][i].matIndex;
    r->isEndMarker = true;
    r->detectionSessionId = mData->detectionSessionId;
    Append(this, std::move(r));
}

// Maps two linear ranges that meet at 0 degrees for position 157. Position 1 gives 55 - 55/157,
// about 54.65; 200 gives -(43 * 55 / 163), about -14.51; 320 gives -55. Positions below 1 count as
// 1 and those above 320 as 320, so the angle stays within these ends.
double convert_cam_pos_to_ang(int16_t camPos) {
    if (camPos > 157) {
        int p = std::min<int>(camPos, 320);
        return -((p - 157) * 55.0 / 163.0);
    }
    int p = camPos <= 1 ? 1 : camPos;
    return 55.0 - p * 55.0 / 157.0;
}
