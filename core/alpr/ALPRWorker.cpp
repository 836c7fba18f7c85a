// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The plate-reading worker: takes the queued batches, reads them, opens plate sessions and adapts
// the delay that the players add between frame hand-overs.
#include <chrono>
#include <memory>
#include <mutex>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

void ALPRCore::worker_wait(WorkerRun& run, uint32_t ms, uint64_t seen, bool onlyStop) {
    std::unique_lock<std::mutex> g(wakeMutex);
    workerWake.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return run.stop.load() || (!onlyStop && queuedSerial != seen); });
}

uint64_t ALPRCore::queued_serial() {
    std::lock_guard<std::mutex> g(wakeMutex);
    return queuedSerial;
}

void ALPRCore::wake_worker(bool batchQueued) {
    {
        std::lock_guard<std::mutex> g(wakeMutex);
        if (batchQueued) ++queuedSerial;
    }
    workerWake.notify_all();
}

int ALPRCore::LocalVAThreadProc(ALPRCore* context, WorkerRun& run) {
    ALPRCore* core = context;
    try {
        core->worker_wait(run, 1000, 0, true);  // a release ends the wait at once
        ZLOG("LocalVAThreadProc is running");
        int16_t passCount = 0;
        // Only this run's own signal ends it: a later run has a signal of its own.
        while (!run.stop.load()) {
            if (core->isPauseLocalVA.load()) {
                core->worker_wait(run, 30, 0, true);
                continue;
            }
            // Read before the queue is looked at, so that a batch queued after the look ends the
            // wait below.
            const uint64_t seen = core->queued_serial();
            std::unique_ptr<DetectMatBatch> batch;
            {
                SmartLocker g(AlprStore::globalLock());
                if (!core->batchQueue.empty()) {
                    batch = std::move(core->batchQueue.front());
                    core->batchQueue.pop_front();
                    if (core->batchQueue.size() > 20) {
                        batch->clear(true, false);
                        core->stats_.batchesThinned.fetch_add(1);
                    }
                    core->stats_.batchesRead.fetch_add(1);
                    core->stats_.queueWait.add(StageClockMicros() - batch->queuedMicros);
                }
            }
            if (batch) {
                int vaIndex = batch->vaIndex;
                core->detect_local(std::move(batch), vaIndex);
                // The pause between batches leaves the processor to the players when the queue
                // is empty; with batches waiting, the next is read at once, or with many cameras
                // the queue outgrows what the worker reads and batches are lost. A batch queued
                // during the pause ends it.
                const uint64_t seenAfter = core->queued_serial();
                bool waiting;
                {
                    SmartLocker g(AlprStore::globalLock());
                    waiting = !core->batchQueue.empty();
                }
                if (!waiting) {
                    if (core->workerPause) core->workerPause(30);
                    else core->worker_wait(run, 30, seenAfter, false);
                }
            } else {
                // Nothing queued: wait for the next batch, at most the pause of an empty pass.
                core->worker_wait(run, core->emptyQueueWaitMs.load(), seen, false);
            }
            if (passCount > 50) {
                core->auto_calc_va_processing_time();
                passCount = 0;
            } else {
                ++passCount;
            }
        }
        ZLOG("LocalVAThreadProc is stoped");
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    return 0;
}

int32_t ALPRCore::calc_min_va_processing_time() {
    int32_t n = AlprStore::GetTotalCameraEnableDetectPlate();
    if (n <= 2) return 20;
    if (n <= 4) return 40;
    if (n <= 6) return 80;
    return 100;
}

void ALPRCore::auto_calc_va_processing_time() {
    SmartLocker g(AlprStore::globalLock());
    if (batchQueue.size() < 4) {
        ++lowQueueCount;
        if (lowQueueCount > 4) {
            if (va_processing_time > calc_min_va_processing_time()) va_processing_time -= 10;
            lowQueueCount = 0;
        }
    } else {
        lowQueueCount = 0;
        va_processing_time += 10;
    }
    if (GlobalProvider::DebugCamera.load()) {
        RaiseClientEvent(LOG_D,
                         ClientObject::Text("minusVAProcessingTime: " + std::to_string(va_processing_time) +
                                            ", queue size: " + std::to_string(batchQueue.size())),
                         {}, 0, 0);
    }
}

void ALPRCore::detect_local(std::unique_ptr<DetectMatBatch> batch, int vaIndex) {
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData || !batch) return;
    mData->isBusy.store(true);
    const uint64_t started = StageClockMicros();
    try {
        std::lock_guard<std::recursive_mutex> settings(mData->settingsLock);
        // A batch made for the slot's earlier camera is freed unread.
        if (batch->binding != mData->binding.load()) {
            stats_.batchesStale.fetch_add(1);
        } else {
            MatData* newest = batch->frames[0].get();
            MatData* middle = batch->frames[1].get();
            MatData* oldest = batch->frames[2].get();
            if (mData->isDetecting.load()) {
                analyze(oldest, mData);
                analyze(middle, mData);
            }
            PlateReadings results = analyze_first(newest, mData);
            if (results) {
                if (GlobalProvider::DebugCamera.load()) show_debug_result(results, mData, newest);
                if (!mData->isDetecting.load()) {
                    if (valid_analyze_result(mData, results)) {
                        mData->isDetecting.store(true);
                        mData->detectionSessionId = ++detectionSessionCounter;
                        if (detectionSessionCounter > 1'000'000'000) detectionSessionCounter = 1;
                        RaiseClientEvent(CAMERA_MOTIONING, {}, {}, mData->cameraId, 0);
                        analyze(oldest, mData);
                        analyze(middle, mData);
                        SmartLocker g(AlprStore::setDetectResultLock());
                        for (int t = 0; t < COMMON_COST::plateIndexSupport; ++t) {
                            mData->plateMissCount[t] = 0;
                            mData->isPushedToAnalytics[t] = false;
                        }
                    }
                }
                if (mData->isDetecting.load() && results) {
                    DetectMatData* stored = push_detect_mat(newest);
                    int32_t id = stored->matIndex;
                    set_analyze_result(std::move(results), mData, stored);
                    if (detect_mat_use_count(id) == 0) remove_detect_mat(id);
                }
            }
            if (mData->isDetecting.load()) check_and_push_to_analytics(mData);
        }
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
    batch.reset();
    stats_.batchRead.add(StageClockMicros() - started);
    if (mData->isWaitDetecting.load()) {
        SmartLocker g(AlprStore::globalLock());
        mData->isWaitDetecting.store(false);
    }
    mData->isBusy.store(false);
}
