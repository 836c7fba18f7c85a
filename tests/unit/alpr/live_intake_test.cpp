// Frames pushed by playing cameras reach the worker: a whole plate session, and twelve cameras
// pushing while they are bound and unbound (run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "alpr_test_support.h"
#include "platform/Platform.h"

using namespace alpr_test;

namespace {

// Runs the core with its real worker thread and real time, with only the plate reader scripted.
// The reader and the recorder are in place before the thread starts, so the worker cannot miss
// them.
class LiveIntake : public ::testing::Test {
protected:
    void SetUp() override {
        core = std::make_unique<ALPRCore>();
        core->set_plate_reader(&reader);
        recorder.install();
        core->start_thread();
    }
    // The worker is stopped before the callback is removed, so no event is raised while the
    // recorder goes away.
    void TearDown() override {
        core->release();
        RecordingCallback::uninstall();
    }

    OptionsGuard options;
    ScriptedReader reader;
    RecordingCallback recorder;
    // Declared last and so destroyed first, while the reader and recorder it points to still
    // exist.
    std::unique_ptr<ALPRCore> core;
};

TEST_F(LiveIntake, AVehiclePassingOpensAndClosesOneSession) {
    const int cam = 50;
    // The analysis keeps what it is handed, so the test can read the track.
    core->analyticsALPRResult.isPauseAnalytics = true;
    AlprStore::SetPlateSetting(cam, AlprStore::PlateSetting{});
    core->set_cam_data(3, cam, "gate", cv::Rect(0, 0, 640, 360), 640, 360);
    // Frames tagged 100..129 show the plate moving down; the others show nothing.
    for (int tag = 100; tag < 130; ++tag)
        reader.script(tag, {{"29A12345", 0.85f, 200, static_cast<int16_t>(60 + (tag - 100) * 8), 80, 20, ""}});
    int32_t delay = 0;
    std::vector<int> tags;
    // Nine empty frames, thirty with the plate and twelve empty ones, 15 ms apart. The plate moves
    // 8 pixels a frame from y 60 to 292, so it stays inside the 360 rows, and the empty tail lets
    // the session close.
    for (int i = 0; i < 9; ++i) tags.push_back(1);
    for (int tag = 100; tag < 130; ++tag) tags.push_back(tag);
    for (int i = 0; i < 12; ++i) tags.push_back(2);
    for (int tag : tags) {
        FramePtr f(MakeFrame(640, 360, tag));
        core->push_avframe(f.get(), 3, cv::Rect(0, 0, 640, 360), &delay);
        platform::Sleep(15);
    }
    EXPECT_EQ(delay, 80);
    ASSERT_TRUE(recorder.wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
            // Detection runs behind the pushes, so the test waits for two motion events of this
            // camera, for 20 seconds at most.
            int n = 0;
            for (auto& e : ev)
                if (e.msg == CAMERA_MOTIONING && e.value1 == cam) ++n;
            return n >= 2;
        },
        std::chrono::seconds(20)));
    std::vector<int32_t> motion;
    for (auto& e : recorder.events_of(CAMERA_MOTIONING))
        if (e.value1 == cam) motion.push_back(e.value2);
    // The opening event carries 0 and the closing one 1. A track broken into two sessions would
    // give more than this one pair.
    EXPECT_EQ(motion, (std::vector<int32_t>{0, 1}));

    // The worker is still running, so the queue is read under its lock.
    SmartLocker g(AlprStore::vaAnalyticsLock());
    const auto& q = core->analyticsALPRResult.resultQueue;
    ASSERT_FALSE(q.empty());
    const AnalyticsResultData& copy = *q.front();
    EXPECT_FALSE(copy.isEndMarker);
    EXPECT_EQ(copy.cameraId, cam);
    // Thirty frames showed the plate. The bound of 20 leaves room for frames that do not become
    // readings.
    EXPECT_GE(copy.resultCount, 20);
    for (int i = 0; i < copy.resultCount; ++i) EXPECT_STREQ(copy.results[i].licensePlate, "29A12345");
}

TEST_F(LiveIntake, TwelveCamerasPushWhileTheyAreBoundAndUnbound) {
    // The hand-over is what is exercised here; the snapshots the analysis would write are not.
    core->analyticsALPRResult.isPauseAnalytics = true;
    for (int tag = 10; tag < 20; ++tag) reader.script(tag, {{"29A12345", 0.85f, 100, 100, 80, 20, ""}});
    std::atomic<bool> stop{false};
    std::vector<std::thread> cams;
    for (int va = 0; va < 12; ++va) {
        cams.emplace_back([&, va] {
            const int cam = 60 + va;
            AlprStore::SetPlateSetting(cam, AlprStore::PlateSetting{});
            int32_t delay = 0;
            int n = 0;
            FramePtr plain(MakeFrame(320, 180, 1));
            FramePtr plate(MakeFrame(320, 180, 10 + va % 10));
            while (!stop.load()) {
                // One thread per slot: it binds the camera, pushes up to 30 frames, unbinds it and
                // starts again, so binding and unbinding keep crossing the worker's reads of the
                // slot.
                core->set_cam_data(va, cam, "cam", cv::Rect(0, 0, 320, 180), 320, 180);
                for (int i = 0; i < 30 && !stop.load(); ++i, ++n) {
                    // Six plain frames alternate with six showing a plate, so tracks keep starting
                    // and ending. Tags 10 to 19 are the scripted ones; slot 10 wraps back to tag
                    // 10.
                    AVFrame* f = (n / 6) % 2 ? plate.get() : plain.get();
                    core->push_avframe(f, va, cv::Rect(0, 0, 320, 180), &delay);
                    core->is_wait_detecting(va, i % 7 == 0);
                    platform::Sleep(5);
                }
                core->reset_cam_data(va);
            }
        });
    }
    std::thread client([&] {
        // The client pauses the worker now and then (the analysis stays paused).
        while (!stop.load()) {
            core->isPauseLocalVA.store(true);
            platform::Sleep(20);
            core->isPauseLocalVA.store(false);
            platform::Sleep(80);
        }
    });
    platform::Sleep(4000);
    stop.store(true);
    // The camera and client threads must have ended before the release, since they use the core
    // until they see the stop flag.
    for (auto& t : cams) t.join();
    client.join();
    EXPECT_TRUE(core->threads_running());
    EXPECT_GE(recorder.count(CAMERA_MOTIONING), 2u);
    core->release();
    EXPECT_FALSE(core->localVAThread.joinable());
}

}  // namespace
