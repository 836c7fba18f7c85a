// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The core's lifetime, its records, the pause switch and the detection image store.
#include "alpr/ALPRCore.h"

#include "alpr/AnalysisFormat.h"
#include "base/Console.h"

#include <cstdio>
#include <stdexcept>

#include "alpr/AlprStore.h"
#include "alpr/AnalysisImageAccess.h"
#include "alpr/SimpleLPR_API.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

ALPRCore alprCoreGlobal;
ALPRCore* const alprCore = &alprCoreGlobal;
extern "C" ALPRCore* GetALPRCoreGlobalObject() { return &alprCoreGlobal; }

namespace {

// The wrapper of the plate engine as the default reader.
class EngineReader : public PlateReader {
public:
    bool AnalyzeFromMat(const cv::Mat& image) override { return simpleLPR->AnalyzeFromMat(image); }
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool isAutoLightBalance) override {
        return simpleLPR->AnalyzeFromMatNoise(image, isAutoLightBalance);
    }
    PlateReadings GetResult(const ConvertOriginal* convertOriginal) override {
        return simpleLPR->GetResult(convertOriginal);
    }
};
EngineReader g_engineReader;

}  // namespace

// ---- records ----

void MatData::release() {
    image.release();
    original.reset();
    lightBalance = false;
}

void MatData::copy() { original = std::make_unique<MatData>(image.clone()); }

void DetectMatBatch::release() {
    for (auto& f : frames) f.reset();
}

void DetectMatBatch::clear(bool cleanMat2, bool cleanMat3) {
    if (cleanMat2) frames[1].reset();
    if (cleanMat3) frames[2].reset();
}

ALPRCoreData::ALPRCoreData(ALPRCore* owner, int32_t index) : vaIndex(index), core(owner) {}

ALPRCoreData::~ALPRCoreData() = default;

bool ALPRCoreData::is_full_mat() const { return frames[0] && frames[1] && frames[2]; }

// ---- lifetime ----

ALPRCore::ALPRCore() : threadStarter(platform::StartThread) {
    baseDirectory = platform::BaseFolder();
}

ALPRCore::~ALPRCore() {
    // Unloading: stop the worker without touching the process-wide monitors.
    isRunningLocalVA.store(false);
    if (workerRun) workerRun->stop.store(true);
    wake_worker(false);
    platform::JoinThread(localVAThread);
    if (localVAThread.joinable()) localVAThread.detach();  // destroyed by its own worker: nothing else runs it
}

void ALPRCore::create_slots() {
    for (int i = 0; i < COMMON_COST::maxCameraVASupport; ++i)
        if (!vaData[i]) vaData[i] = std::make_unique<ALPRCoreData>(this, i);
}

ALPRCoreData* ALPRCore::slot(int vaIndex) const {
    if (vaIndex < 0 || vaIndex >= COMMON_COST::maxCameraVASupport) return nullptr;
    return vaData[vaIndex].get();
}

PlateReader& ALPRCore::reader() {
    PlateReader* r = plateReader.load();
    return r ? *r : g_engineReader;
}

void ALPRCore::start_thread() {
    // The base folder on a line of its own, for a client that asks for the detail.
    if (GlobalProvider::LogLevel.load() > 0) console::ConsoleLine(platform::BaseFolder());
    std::lock_guard<std::mutex> threads(threadLock);
    // A client may have chosen its base folder after the core was made (the process-wide core is
    // made when the library is loaded): the module paths follow it from the start on.
    if (!isStarted.load()) baseDirectory = platform::BaseFolder();
    isStarted.store(true);
    if (isRunningLocalVA.load() || GlobalProvider::IsParking.load()) return;
    {
        SmartLocker g(AlprStore::globalLock());
        isRunningLocalVA.store(true);
    }
    create_slots();
    // The analysis looks up and releases the images of this core's store.
    analysis_images::SetBackend({[this](int32_t id) { return get_detect_mat(id); },
                                 [this](int32_t id) { remove_detect_mat(id); }});
    try {
        analyticsALPRResult.start_thread();
    } catch (...) {
        SmartLocker g(AlprStore::globalLock());
        isRunningLocalVA.store(false);
        throw;
    }
    if (localVAThread.joinable() && localVAThread.get_id() == std::this_thread::get_id()) {
        // Started again from a callback on the worker itself after a release there, which could
        // not wait for it: that thread never stopped and is the only worker, so its run goes on.
        workerRun->stop.store(false);
    } else {
        // A worker released from its own thread has ended its last batch or is about to.
        platform::JoinThread(localVAThread);
        auto run = std::make_shared<WorkerRun>();
        if (!threadStarter || !threadStarter(localVAThread, [this, run] {
                LocalVAThreadProc(this, *run);
                run->exited.store(true);
            })) {
            {
                SmartLocker g(AlprStore::globalLock());
                isRunningLocalVA.store(false);
            }
            throw std::runtime_error("start local VA thread fail!");
        }
        workerRun = std::move(run);
    }
    int32_t w = GlobalProvider::CameraViewWidth.load();
    int32_t maxW = GlobalProvider::MaxCameraViewWidth.load();
    if (w > maxW) {
        double ratio = maxW * 100.0 / w;
        GlobalProvider::CameraViewHeight.store(static_cast<int32_t>(GlobalProvider::CameraViewHeight.load() * ratio / 100.0));
        GlobalProvider::CameraViewWidth.store(maxW);
    }
}

void ALPRCore::release() {
    std::lock_guard<std::mutex> threads(threadLock);
    {
        SmartLocker g(AlprStore::globalLock());
        isRunningLocalVA.store(false);
    }
    if (workerRun) {
        workerRun->stop.store(true);
        wake_worker(false);
        // Released from a callback on the worker itself: it ends once that batch is done, and the
        // next start or release on another thread joins it.
        if (localVAThread.joinable() && localVAThread.get_id() != std::this_thread::get_id()) {
            // The worker looks at its signal between batches; a batch takes far less than the
            // bound. One that takes longer is waited for all the same: it still reads the queue,
            // the slots and the plate engine, which the caller may free next.
            const uint32_t bound = workerStopLogMs.load();
            const uint64_t start = platform::GetTickCount64();
            while (!workerRun->exited.load() && platform::GetTickCount64() - start < bound) platform::Sleep(5);
            if (!workerRun->exited.load())
                ZLOG("LocalVAThreadProc did not stop within " + std::to_string(bound) + " ms; waiting for it");
            localVAThread.join();
        }
    }
    analyticsALPRResult.release();
    // Unless released from the analysis thread itself, which is still running then.
    if (!analyticsALPRResult.analyticsThread.joinable()) analysis_images::SetBackend({});
}

bool ALPRCore::worker_exited() {
    std::lock_guard<std::mutex> threads(threadLock);
    return !workerRun || workerRun->exited.load();
}

void ALPRCore::set_is_pause(bool isPause) {
    ZLOG(std::string("set_is_pause: ") + analysis_format::Bool(isPause));
    isPauseLocalVA.store(isPause);
    analyticsALPRResult.isPauseAnalytics.store(isPause);
}

bool ALPRCore::is_wait_detecting(int vaIndex, bool isSet) {
    if (!isStarted.load() || vaIndex == -1 || GlobalProvider::IsParking.load()) return false;
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData) return false;
    SmartLocker g(AlprStore::globalLock());
    if (isSet) mData->isWaitDetecting.store(true);
    return mData->isWaitDetecting.load();
}

size_t ALPRCore::batch_queue_size() {
    SmartLocker g(AlprStore::globalLock());
    return batchQueue.size();
}

size_t ALPRCore::detect_mat_count() {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    return detectMats.size();
}

int32_t ALPRCore::get_va_processing_time() {
    SmartLocker g(AlprStore::globalLock());
    return va_processing_time;
}

WorkerStats ALPRCore::worker_stats() const {
    WorkerStats w;
    w.batchesQueued = stats_.batchesQueued.load();
    w.batchesDropped = stats_.batchesDropped.load();
    w.batchesStale = stats_.batchesStale.load();
    w.batchesThinned = stats_.batchesThinned.load();
    w.batchesRead = stats_.batchesRead.load();
    w.framesRead = stats_.framesRead.load();
    w.readMicros = stats_.readMicros.load();
    w.queueMax = stats_.queueMax.load();
    w.queueWait = stats_.queueWait.summary();
    w.batchRead = stats_.batchRead.summary();
    return w;
}

void ALPRCore::reset_worker_stats() {
    for (auto* c : {&stats_.batchesQueued, &stats_.batchesDropped, &stats_.batchesStale, &stats_.batchesThinned, &stats_.batchesRead,
                    &stats_.framesRead, &stats_.readMicros, &stats_.queueMax})
        c->store(0);
    stats_.queueWait.reset();
    stats_.batchRead.reset();
    analyticsALPRResult.reset_stage_times();
}

void ALPRCore::note_read(uint64_t micros) {
    stats_.framesRead.fetch_add(1);
    stats_.readMicros.fetch_add(micros);
}

// ---- detection image store ----

DetectMatData* ALPRCore::push_detect_mat(MatData* matData) {
    if (!matData) return nullptr;
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    auto entry = std::make_unique<DetectMatData>();
    entry->image = (matData->original ? matData->original->image : matData->image).clone();
    entry->matIndex = nextMatIndex;
    if (++nextMatIndex > 3'000'000) nextMatIndex = 1;
    entry->useCount = 0;
    DetectMatData* result = entry.get();
    detectMats.push_back(std::move(entry));
    if (detectMats.size() > 500) {
        for (int i = 0; i < 10 && !detectMats.empty(); ++i) detectMats.pop_front();
    }
    return result;
}

cv::Mat ALPRCore::get_detect_mat(int32_t index) {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    for (auto& e : detectMats)
        if (e->matIndex == index) return e->image;
    return cv::Mat(0, 0, CV_8UC3);
}

void ALPRCore::remove_detect_mat(int32_t matIndex) {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    for (auto it = detectMats.begin(); it != detectMats.end(); ++it) {
        if ((*it)->matIndex != matIndex) continue;
        if (--(*it)->useCount <= 0) detectMats.erase(it);
        return;
    }
}

void ALPRCore::clean_detect_mat(int32_t matIndex) {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    for (auto it = detectMats.begin(); it != detectMats.end(); ++it) {
        if ((*it)->matIndex == matIndex) {
            detectMats.erase(it);
            return;
        }
    }
}

int16_t ALPRCore::detect_mat_use_count(int32_t matIndex) {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    for (auto& e : detectMats)
        if (e->matIndex == matIndex) return e->useCount;
    return 0;
}

void ALPRCore::add_detect_mat_use(DetectMatData* entry) {
    SmartLocker g(AlprStore::vaDetectGlobalLock());
    ++entry->useCount;
}

