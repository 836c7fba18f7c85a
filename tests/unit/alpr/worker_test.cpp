// The plate-reading worker: reading batches, plate sessions and the adaptation of the delay.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "alpr_test_support.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

using namespace alpr_test;

namespace {

constexpr int kCam = 8;
const Reading kPlate{"29A12345", 0.85f, 100, 100, 80, 20, ""};

class Worker : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        s = BindFirstSlot(kCam, 400);
    }
    ALPRCoreData* s = nullptr;
};

TEST_F(Worker, ANewestFrameWithoutReadingOpensNoSessionAndOlderFramesAreNotRead) {
    reader.script(2, {kPlate});  // the older frames would show a plate
    reader.script(3, {kPlate});
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_EQ(reader.call_tags(), std::vector<int>{1});
    EXPECT_FALSE(s->isDetecting.load());
    EXPECT_TRUE(MotionEvents(kCam).empty());
}

TEST_F(Worker, ReadingsThatFailTheTestOpenNoSession) {
    reader.script(1, {{"ABCDEF", 0.99f, 100, 100, 80, 20, ""}, {"51A-1234", 0.40f, 300, 100, 80, 20, ""}});
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_FALSE(s->isDetecting.load());
    EXPECT_EQ(reader.call_tags(), std::vector<int>{1});
}

TEST_F(Worker, OpeningASessionReadsTheOlderFramesFirstIntoTheTracks) {
    reader.script(1, {{"29A12345", 0.85f, 100, 140, 80, 20, ""}});
    reader.script(2, {{"29A12345", 0.85f, 100, 120, 80, 20, ""}});
    reader.script(3, {{"29A12345", 0.85f, 100, 100, 80, 20, ""}});
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_EQ(reader.call_tags(), (std::vector<int>{1, 3, 2}));
    auto calls = reader.calls();
    EXPECT_FALSE(calls[0].noise);
    EXPECT_TRUE(calls[1].noise);  // the oldest frame is light-balanced
    EXPECT_FALSE(calls[2].noise);
    EXPECT_TRUE(s->isDetecting.load());
    EXPECT_EQ(s->detectionSessionId, 2);
    EXPECT_EQ(MotionEvents(kCam), std::vector<int32_t>{0});
    ASSERT_EQ(s->plateResultCount[0], 3);
    EXPECT_EQ(s->plateResults[0][0].y, 100);  // oldest
    EXPECT_EQ(s->plateResults[0][1].y, 120);
    EXPECT_EQ(s->plateResults[0][2].y, 140);  // newest
    EXPECT_EQ(core->detect_mat_count(), 3u);
    EXPECT_FALSE(s->isBusy.load());

    // While the session is open every frame is read, oldest first.
    reader.clear_calls();
    s->autoLightBalance = true;
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_EQ(reader.call_tags(), (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(reader.calls()[0].lightBalance);
    EXPECT_EQ(s->plateResultCount[0], 6);
}

TEST_F(Worker, ASessionClosesWhenItsTracksHaveEnded) {
    reader.script(1, {kPlate});
    core->detect_local(Batch(0, 1, 0, 0), 0);
    ASSERT_TRUE(s->isDetecting.load());
    core->detect_local(Batch(0, 0, 0, 0), 0);  // no reading: the track ends, the session closes
    EXPECT_FALSE(s->isDetecting.load());
    EXPECT_EQ(MotionEvents(kCam), (std::vector<int32_t>{0, 1}));
    auto records = HandedOver();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].detectionSessionId, 2);
    EXPECT_EQ(records[0].resultCount, 1);
    EXPECT_STREQ(records[0].results[0].licensePlate, "29A12345");
}

TEST_F(Worker, SessionIdsAreSharedByAllSlotsAndWrap) {
    ALPRCoreData* other = slot(1);
    other->cameraId = kCam + 1;
    other->vaRectHeight = 400;
    reader.script(1, {kPlate});
    core->detect_local(Batch(0, 1, 0, 0), 0);
    core->detect_local(Batch(1, 1, 0, 0), 1);
    EXPECT_EQ(s->detectionSessionId, 2);
    EXPECT_EQ(other->detectionSessionId, 3);

    for (ALPRCoreData* d : {s, other}) {
        SmartLocker g(AlprStore::setDetectResultLock());
        for (int t = 0; t < 6; ++t) d->reset(t, false);
        d->resetAll();
    }
    core->detectionSessionCounter = 1'000'000'000;
    core->detect_local(Batch(0, 1, 0, 0), 0);
    EXPECT_EQ(s->detectionSessionId, 1'000'000'001);
    core->detect_local(Batch(1, 1, 0, 0), 1);
    EXPECT_EQ(other->detectionSessionId, 2);
}

TEST_F(Worker, AFailedReadIsLoggedAndTheBatchIsFreed) {
    reader.throw_on(1);
    s->isWaitDetecting = true;
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_FALSE(s->isBusy.load());
    EXPECT_FALSE(s->isWaitDetecting.load());
    EXPECT_FALSE(s->isDetecting.load());
    // The next batch is read as usual.
    reader.throw_on(-2);
    reader.script(1, {kPlate});
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_TRUE(s->isDetecting.load());
}

TEST_F(Worker, BatchesOfTheSlotsEarlierCameraAreNotReadAsTheNextCameras) {
    // With many cameras the queue is long: a slot given to another camera may still have batches
    // of the camera it served before.
    AlprStore::PlateSetting st;
    AlprStore::SetPlateSetting(kCam, st);
    AlprStore::SetPlateSetting(kCam + 1, st);
    int32_t delay = 0;
    auto pushBatch = [&](int tag) {
        for (int i = 0; i < 3; ++i) core->push(TaggedImage(800, 400, tag), 0, &delay);
    };
    auto readQueued = [&] {
        for (;;) {
            std::unique_ptr<DetectMatBatch> b;
            {
                SmartLocker g(AlprStore::globalLock());
                if (core->batchQueue.empty()) return;
                b = std::move(core->batchQueue.front());
                core->batchQueue.pop_front();
            }
            core->detect_local(std::move(b), 0);
        }
    };
    reader.script(1, {kPlate});
    reader.script(2, {kPlate});
    pushBatch(1);  // kCam's
    core->set_cam_data(0, kCam + 1, "", cv::Rect(0, 0, 800, 400), 800, 400);
    pushBatch(2);  // the new camera's
    readQueued();
    EXPECT_EQ(reader.call_tags(), (std::vector<int>{2, 2, 2}));
    EXPECT_TRUE(MotionEvents(kCam).empty());
    EXPECT_EQ(MotionEvents(kCam + 1), std::vector<int32_t>{0});
    EXPECT_EQ(core->worker_stats().batchesStale, 1u);

    // Bound again to the same camera (a reconnection), its waiting batches are read as usual.
    reader.clear_calls();
    pushBatch(2);
    core->set_cam_data(0, kCam + 1, "", cv::Rect(0, 0, 800, 400), 800, 400);
    readQueued();
    EXPECT_EQ(reader.call_tags(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(core->worker_stats().batchesStale, 1u);
}

TEST_F(Worker, WideLocalCropsKeepBoxesInCropPixels) {
    // A 1920-pixel crop is read at 1024 pixels; the readings come back in crop pixels, like the
    // rectangle size that the track limits use, and the stored image is the crop.
    s->vaRectWidth = 1920;
    s->vaRectHeight = 1080;
    s->maxWidth = 1024;
    s->maxHeight = 576;
    reader.script(1, {{"29A12345", 0.85f, 500, 300, 80, 20, ""}});
    core->detect_local(Batch(0, 1, 0, 0, {1920, 1080}), 0);
    ASSERT_TRUE(s->isDetecting.load());
    EXPECT_EQ(reader.calls()[0].size, cv::Size(1024, 575));
    ASSERT_EQ(s->plateResultCount[0], 1);
    const AnalyzeResult& e = s->plateResults[0][0];
    float r = ConvertOriginal{1920, 1080, 1024, 575}.get_ratio();
    EXPECT_EQ(e.x, static_cast<int16_t>(500 * r));
    EXPECT_EQ(e.y, static_cast<int16_t>(300 * r));
    EXPECT_EQ(core->get_detect_mat(e.matIndex).size(), cv::Size(1920, 1080));
}

TEST_F(Worker, MasksArePaintedBeforeReading) {
    s->maskRects = {cv::Rect(0, 0, 400, 400)};
    s->maskRectCount = 1;
    core->detect_local(Batch(0, 1, 0, 0), 0);
    // The reader saw the masked copy: its first pixel is white.
    EXPECT_EQ(reader.call_tags(), std::vector<int>{255});
}

struct AdaptCase {
    int cameras;
    int queued;
    int steps;
    int expected;
};

class Adaptation : public CoreFixture, public ::testing::WithParamInterface<AdaptCase> {};

TEST_P(Adaptation, FollowsTheQueueDownToTheFloor) {
    const AdaptCase c = GetParam();
    AlprStore::SetTotalCameraEnableDetectPlateOverride(c.cameras);
    for (int i = 0; i < c.queued; ++i) {
        SmartLocker g(AlprStore::globalLock());
        core->batchQueue.push_back(Batch(0, 1, 1, 1));
    }
    for (int i = 0; i < c.steps; ++i) core->auto_calc_va_processing_time();
    EXPECT_EQ(core->get_va_processing_time(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Adaptation,
                         ::testing::Values(AdaptCase{3, 0, 4, 80}, AdaptCase{3, 0, 5, 70}, AdaptCase{3, 3, 20, 40},
                                           AdaptCase{3, 0, 100, 40}, AdaptCase{1, 0, 50, 20},
                                           AdaptCase{6, 0, 100, 80}, AdaptCase{7, 0, 100, 80},
                                           AdaptCase{7, 4, 3, 110}, AdaptCase{1, 10, 30, 380}));

TEST_F(Worker, AdaptationIsReportedToTheDebugLog) {
    GlobalProvider::DebugCamera.store(true);
    for (int i = 0; i < 4; ++i) {
        SmartLocker g(AlprStore::globalLock());
        core->batchQueue.push_back(Batch(0, 1, 1, 1));
    }
    core->auto_calc_va_processing_time();
    auto logs = recorder.events_of(LOG_D);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(*logs[0].data1.get<std::string>(), "minusVAProcessingTime: 90, queue size: 4");
}

// ---- the worker thread ----

class WorkerThread : public ::testing::Test {
protected:
    void SetUp() override {
        core = std::make_unique<ALPRCore>();
        core->set_plate_reader(&reader);
        recorder.install();
    }
    void TearDown() override {
        core->release();
        RecordingCallback::uninstall();
    }
    void QueueBatch(int vaIndex, int newest, int middle, int oldest) {
        for (int tag : {oldest, middle, newest}) core->push(TaggedImage(64, 32, tag), vaIndex, nullptr);
    }
    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10'000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (pred()) return true;
            platform::Sleep(5);
        }
        return pred();
    }

    OptionsGuard options;
    ScriptedReader reader;
    RecordingCallback recorder;
    std::unique_ptr<ALPRCore> core;
};

TEST_F(WorkerThread, ABacklogOfMoreThanTwentyIsReadWithoutMiddleFrames) {
    struct Case {
        int waiting;
        std::vector<int> firstCalls;
    };
    for (const Case& c : {Case{22, {1, 3}}, Case{21, {1, 3, 2}}}) {
        SCOPED_TRACE(c.waiting);
        core = std::make_unique<ALPRCore>();
        core->set_plate_reader(&reader);
        reader.clear_calls();
        reader.script(1, {kPlate});
        core->create_slots();
        core->slot(0)->vaRectHeight = 400;
        core->set_is_pause(true);
        core->start_thread();
        QueueBatch(0, 1, 2, 3);
        for (int i = 1; i < c.waiting; ++i) QueueBatch(0, 9, 9, 9);
        core->set_is_pause(false);
        ASSERT_TRUE(WaitFor([&] { return reader.calls().size() >= 4; }));
        std::vector<int> tags = reader.call_tags();
        tags.resize(c.firstCalls.size());
        EXPECT_EQ(tags, c.firstCalls);
        core->release();
    }
}

// With many cameras the queue outgrows a worker that pauses after every batch: waiting batches
// are read back to back, and the pause comes once the queue is empty.
TEST_F(WorkerThread, WaitingBatchesAreReadWithoutAPauseBetweenThem) {
    std::atomic<int> pauses{0}, readsAtFirstPause{-1};
    core->workerPause = [&](uint32_t ms) {
        int expected = -1;
        readsAtFirstPause.compare_exchange_strong(expected, static_cast<int>(reader.calls().size()));
        ++pauses;
        platform::Sleep(ms);
    };
    reader.script(1, {kPlate});
    core->create_slots();
    core->slot(0)->vaRectHeight = 400;
    core->set_is_pause(true);
    core->start_thread();
    for (int i = 0; i < 5; ++i) QueueBatch(0, 1, 2, 3);
    core->set_is_pause(false);
    ASSERT_TRUE(WaitFor([&] { return pauses.load() > 0; }));
    // Each batch gives at least one read; none of the five was followed by a pause but the last.
    EXPECT_GE(readsAtFirstPause.load(), 5);
}

TEST_F(WorkerThread, PausedPassesAreNotCounted) {
    AlprStore::SetTotalCameraEnableDetectPlateOverride(1);
    core->set_is_pause(true);
    core->start_thread();
    // Far more than 52 passes of 30 ms go by while paused.
    platform::Sleep(2500);
    {
        SmartLocker g(AlprStore::globalLock());
        EXPECT_EQ(core->lowQueueCount, 0);
    }
    core->set_is_pause(false);
    EXPECT_TRUE(WaitFor([&] {
        SmartLocker g(AlprStore::globalLock());
        return core->lowQueueCount > 0;
    }));
}

TEST_F(WorkerThread, AFailingEngineLeavesTheWorkerRunning) {
    core->start_thread();
    core->slot(0)->vaRectHeight = 400;
    core->slot(0)->cameraId = 2;
    reader.throw_on(1);
    reader.script(4, {kPlate});
    QueueBatch(0, 1, 1, 1);
    QueueBatch(0, 4, 4, 4);
    EXPECT_TRUE(recorder.wait_count(CAMERA_MOTIONING, 1, std::chrono::seconds(10)));
    EXPECT_TRUE(core->threads_running());
    EXPECT_EQ(core->batch_queue_size(), 0u);
}

// A reader that keeps the frame of one tag until the test lets it go, and notes which thread
// read each frame. Threads are told apart by a number of their own: a thread id can come back
// for a thread started after another one ended (the C library reuses its records).
class HoldingReader : public ScriptedReader {
public:
    explicit HoldingReader(int holdTag) : holdTag_(holdTag) {}
    bool AnalyzeFromMat(const cv::Mat& image) override {
        note(image);
        return ScriptedReader::AnalyzeFromMat(image);
    }
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool lb) override {
        note(image);
        return ScriptedReader::AnalyzeFromMatNoise(image, lb);
    }
    bool wait_held() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return held_; });
    }
    void let_go() {
        std::lock_guard<std::mutex> g(m_);
        holdTag_ = -2;
        cv_.notify_all();
    }
    std::vector<std::pair<int, int>> reads() {
        std::lock_guard<std::mutex> g(m_);
        return reads_;
    }

private:
    void note(const cv::Mat& image) {
        std::unique_lock<std::mutex> g(m_);
        reads_.push_back({TagOf(image), ThreadNumber()});
        if (TagOf(image) != holdTag_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(g, [&] { return holdTag_ != TagOf(image); });
    }
    std::mutex m_;
    std::condition_variable cv_;
    int holdTag_;
    bool held_ = false;
    std::vector<std::pair<int, int>> reads_;

    static int ThreadNumber() {
        static std::atomic<int> next{1};
        thread_local const int number = next.fetch_add(1);
        return number;
    }
};

// A worker busy past the stop bound is waited for: a release and a new start leave one worker,
// and the late one takes no batch after its own.
TEST_F(WorkerThread, AWorkerLateToStopIsWaitedForAndNoneReadsBesideTheNext) {
    constexpr int kHeld = 50;
    HoldingReader holding(kHeld);
    core->set_plate_reader(&holding);
    core->workerStopLogMs = 20;
    core->create_slots();
    core->slot(0)->vaRectHeight = 400;
    core->start_thread();
    QueueBatch(0, kHeld, kHeld, kHeld);
    ASSERT_TRUE(holding.wait_held());
    const int late = holding.reads().back().second;

    const std::string lateLine = "LocalVAThreadProc did not stop within 20 ms; waiting for it";
    auto count = [](const std::string& text) {
        std::string log = zt::ReadLog();
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    const int linesBefore = count(lateLine);
    std::atomic<bool> released{false}, restarted{false};
    std::thread releaser([&] {
        core->release();
        released = true;
    });
    ASSERT_TRUE(WaitFor([&] { return count(lateLine) > linesBefore; }));
    // Batches queued while the late worker still holds its own, and a start on another thread.
    for (int tag = 1; tag <= 5; ++tag) QueueBatch(0, tag, tag, tag);
    std::thread restarter([&] {
        core->start_thread();
        restarted = true;
    });
    EXPECT_FALSE(released.load());
    holding.let_go();
    releaser.join();
    restarter.join();
    EXPECT_TRUE(restarted.load());
    ASSERT_TRUE(WaitFor([&] { return holding.reads().size() >= 6; }));
    ASSERT_TRUE(WaitFor([&] { return core->batch_queue_size() == 0; }));

    std::map<int, int> readsOfTag;
    std::set<int> readersAfter;
    for (const auto& [tag, thread] : holding.reads()) {
        ++readsOfTag[tag];
        if (tag != kHeld) readersAfter.insert(thread);
    }
    EXPECT_EQ(readsOfTag, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {kHeld, 1}}));
    ASSERT_EQ(readersAfter.size(), 1u);
    EXPECT_NE(*readersAfter.begin(), late);
    EXPECT_FALSE(core->worker_exited());
}

// With nothing queued the worker waits, and a queued batch or a release wakes it: with an
// empty-queue wait far longer than the test, every batch is still read, and release returns.
TEST_F(WorkerThread, AQueuedBatchOrAReleaseWakesTheWaitingWorker) {
    core->emptyQueueWaitMs = 600'000;
    core->create_slots();
    core->slot(0)->vaRectHeight = 400;
    core->start_thread();
    platform::Sleep(1200);  // past the start-up wait: the worker waits on the empty queue
    for (int tag = 1; tag <= 3; ++tag) {
        SCOPED_TRACE(tag);
        QueueBatch(0, tag, tag, tag);
        ASSERT_TRUE(WaitFor([&] { return reader.calls().size() == static_cast<size_t>(tag); }));
        platform::Sleep(50);  // past the pause after a batch: waiting on the empty queue again
    }
    core->release();
    EXPECT_TRUE(core->worker_exited());
}

}  // namespace
