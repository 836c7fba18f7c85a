// The core's lifetime, frame intake and the binding of cameras to slots.
#include <gtest/gtest.h>

#include <cmath>

#include "alpr_test_support.h"
#include "platform/Platform.h"

using namespace alpr_test;

namespace {

// Drives the core through frame intake, camera binding, and starting and releasing its threads.
// Pushed frames gather in a slot until three make a batch, which moves to the shared queue; the
// intake tests look into that queue under the store's global lock. The binding tests store a plate
// setting first, because set_cam_data copies it into the slot, and reset_cam_data then ends the
// slot's session. The lifetime tests build their own cores and guard the global options they
// change, since those are shared by the whole process.
class Intake : public CoreFixture {
protected:
    // Pushes a whole frame, with no cropping. The frame is released on return, so the picture
    // found in a batch later has to be the core's own.
    void PushFrame(int vaIndex, int tag, int32_t* delay, int w = 640, int h = 360) {
        FramePtr f(MakeFrame(w, h, tag));
        core->push_avframe(f.get(), vaIndex, cv::Rect(0, 0, w, h), delay);
    }
    // Names each queued batch by the tag of its oldest frame, the front of the queue first.
    std::vector<int> QueuedOldestTags() {
        SmartLocker g(AlprStore::globalLock());
        std::vector<int> tags;
        for (auto& b : core->batchQueue) tags.push_back(TagOf(b->frames[2]->image));
        return tags;
    }
};

TEST_F(Intake, NoFrameChangesNothingAndWritesNoDelay) {
    // The value -7 is one the intake does not write, so finding it again shows that the delay was
    // left alone.
    int32_t delay = -7;
    core->push_avframe(nullptr, 0, cv::Rect(0, 0, 10, 10), &delay);
    EXPECT_EQ(delay, -7);
    EXPECT_EQ(core->batch_queue_size(), 0u);
    EXPECT_FALSE(slot(0)->frames[2]);
}

// A slot fills from place 2 down to place 0, so the first frame pushed ends as the oldest. Only
// the push that completes the batch writes the delay.
TEST_F(Intake, TheThirdFrameCompletesABatchAndWritesTheDelay) {
    int32_t delay = -7;
    PushFrame(0, 1, &delay);
    PushFrame(0, 2, &delay);
    EXPECT_EQ(delay, -7);
    EXPECT_EQ(core->batch_queue_size(), 0u);
    PushFrame(0, 3, &delay);
    EXPECT_EQ(delay, 80);
    ASSERT_EQ(core->batch_queue_size(), 1u);
    // Held to the end of the test, because b refers to a batch inside the queue.
    SmartLocker g(AlprStore::globalLock());
    const DetectMatBatch& b = *core->batchQueue.front();
    EXPECT_EQ(TagOf(b.frames[0]->image), 3);  // newest
    EXPECT_EQ(TagOf(b.frames[1]->image), 2);
    EXPECT_EQ(TagOf(b.frames[2]->image), 1);  // oldest, light-balanced
    EXPECT_TRUE(b.frames[2]->lightBalance);
    EXPECT_FALSE(b.frames[0]->lightBalance);
    EXPECT_EQ(b.vaIndex, 0);
    // The three frames moved to the batch; the slot starts the next one empty.
    EXPECT_FALSE(slot(0)->frames[0] || slot(0)->frames[1] || slot(0)->frames[2]);
}

TEST_F(Intake, TheCropIsTakenFromTheRectangle) {
    FramePtr f(MakeFrame(640, 360, 9));
    // The same frame may be pushed repeatedly, and a null delay is accepted.
    for (int i = 0; i < 3; ++i) core->push_avframe(f.get(), 1, cv::Rect(100, 50, 200, 120), nullptr);
    SmartLocker g(AlprStore::globalLock());
    ASSERT_EQ(core->batchQueue.size(), 1u);
    EXPECT_EQ(core->batchQueue.front()->frames[0]->image.size(), cv::Size(200, 120));
    EXPECT_EQ(TagOf(core->batchQueue.front()->frames[0]->image), 9);
}

// The queue holds 61 batches. The 62nd pushes out batch 0, so tags 1 to 61 remain in order.
TEST_F(Intake, AFullQueueDropsTheOldestBatch) {
    for (int b = 0; b < 62; ++b)
        for (int i = 0; i < 3; ++i) {
            cv::Mat m = TaggedImage(16, 16, b);
            core->push(m, 0, nullptr);
        }
    auto tags = QueuedOldestTags();
    ASSERT_EQ(tags.size(), 61u);
    EXPECT_EQ(tags.front(), 1);
    EXPECT_EQ(tags.back(), 61);
}

// Queue sizes 1 to 10 are silent; only the eleventh batch writes an entry.
TEST_F(Intake, ALongQueueIsReportedToTheDebugLog) {
    GlobalProvider::DebugCamera.store(true);
    for (int b = 0; b < 11; ++b)
        for (int i = 0; i < 3; ++i) core->push(TaggedImage(16, 16, b), 0, nullptr);
    auto logs = recorder.events_of(LOG_D);
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].data1.is<std::string>());
    EXPECT_EQ(*logs[0].data1.get<std::string>(), "Mat queue size 11");
}

// Width and height are capped separately, at 1024 and 576, so 800 x 600 gives 800 x 576. The rows
// run in order on one slot and build on each other: 600 x 800 has the same area as the row before,
// so the limits stay at 800 x 576 although its own would be 600 x 576.
TEST_F(Intake, TheSlotLimitsFollowTheFrameArea) {
    struct Case {
        int w, h;
        AVPixelFormat fmt;
        int maxW, maxH;
    };
    const Case cases[] = {
        {1920, 1080, AV_PIX_FMT_BGR24, 1024, 576},
        {800, 600, AV_PIX_FMT_BGR24, 800, 576},
        {800, 600, AV_PIX_FMT_YUV420P, 800, 576},
        {600, 800, AV_PIX_FMT_YUV420P, 800, 576},  // same area: limits kept, new scaler
        {320, 200, AV_PIX_FMT_YUV420P, 320, 200},
    };
    ALPRCoreData* s = slot(2);
    SwsContext* last = nullptr;
    for (const Case& c : cases) {
        FramePtr f(MakeFrame(c.w, c.h, 5, c.fmt));
        cv::Mat m = core->convert_av_frame_to_mat_data(f.get(), 2);
        EXPECT_EQ(m.size(), cv::Size(c.w, c.h));
        EXPECT_EQ(s->maxWidth.load(), c.maxW) << c.w << "x" << c.h;
        EXPECT_EQ(s->maxHeight.load(), c.maxH) << c.w << "x" << c.h;
        EXPECT_EQ(s->toBgr.to_bgr_scaler().width, c.w);
        EXPECT_EQ(s->toBgr.to_bgr_scaler().format, c.fmt);
        last = s->toBgr.to_bgr_scaler().context;
    }
    // The same size and format again keeps the scaler.
    FramePtr f(MakeFrame(320, 200, 5, AV_PIX_FMT_YUV420P));
    core->convert_av_frame_to_mat_data(f.get(), 2);
    // The pointer is compared because making a new scaler for each frame would give the same
    // picture, only slower.
    EXPECT_EQ(s->toBgr.to_bgr_scaler().context, last);
}

TEST_F(Intake, BadIndexesAndRectanglesAreRefused) {
    int32_t delay = -7;
    FramePtr f(MakeFrame(64, 64, 1));
    // Three rounds, because a batch needs three frames: a single wrongly accepted frame would not
    // show in the queue.
    for (int i = 0; i < 3; ++i) {
        core->push_avframe(f.get(), 12, cv::Rect(0, 0, 64, 64), &delay);
        core->push_avframe(f.get(), -1, cv::Rect(0, 0, 64, 64), &delay);
        core->push_avframe(f.get(), 3, cv::Rect(100, 100, 10, 10), &delay);  // outside the frame
    }
    EXPECT_EQ(delay, -7);
    EXPECT_EQ(core->batch_queue_size(), 0u);
}

// Passing true sets the slot's flag and passing false only asks for it without clearing it. Before
// the start, in parking mode or for a bad index the answer is false and nothing is set.
TEST_F(Intake, WaitDetectingIsAnsweredOnlyWhenStartedAndNotParking) {
    ALPRCore fresh;
    // The slots are made without starting the core, so the refusal comes from the missing start
    // and not from a missing slot.
    fresh.create_slots();
    EXPECT_FALSE(fresh.is_wait_detecting(0, true));
    EXPECT_FALSE(fresh.slot(0)->isWaitDetecting.load());
    EXPECT_FALSE(core->is_wait_detecting(-1, true));
    GlobalProvider::IsParking.store(true);
    EXPECT_FALSE(core->is_wait_detecting(0, true));
    GlobalProvider::IsParking.store(false);
    EXPECT_FALSE(core->is_wait_detecting(0, false));
    EXPECT_TRUE(core->is_wait_detecting(0, true));
    EXPECT_TRUE(core->is_wait_detecting(0, false));
    // The next batch read of the slot clears it.
    core->detect_local(Batch(0, 1, 1, 1), 0);
    EXPECT_FALSE(core->is_wait_detecting(0, false));
}

TEST_F(Intake, PauseReachesTheWorkerAndTheAnalysis) {
    core->set_is_pause(true);
    EXPECT_TRUE(core->isPauseLocalVA.load());
    EXPECT_TRUE(core->analyticsALPRResult.isPauseAnalytics.load());
    core->set_is_pause(false);
    EXPECT_FALSE(core->isPauseLocalVA.load());
    EXPECT_FALSE(core->analyticsALPRResult.isPauseAnalytics.load());
}

// Parking mode counts as started but makes no slots, so slot() can return null on a started core.
TEST(CoreLifetime, ParkingModeStartsNoThread) {
    OptionsGuard guard;
    GlobalProvider::IsParking.store(true);
    ALPRCore core;
    core.start_thread();
    EXPECT_TRUE(core.isStarted.load());
    EXPECT_FALSE(core.threads_running());
    EXPECT_FALSE(core.localVAThread.joinable());
    EXPECT_EQ(core.slot(0), nullptr);
}

// A view wider than the maximum is shrunk in proportion: 3840 becomes 2560 and 2160 * 2560 / 3840
// gives 1440.
TEST(CoreLifetime, StartOnceCapTheDetectionSizeAndReleaseJoins) {
    OptionsGuard guard;
    GlobalProvider::CameraViewWidth.store(3840);
    GlobalProvider::CameraViewHeight.store(2160);
    GlobalProvider::MaxCameraViewWidth.store(2560);
    ALPRCore core;
    core.start_thread();
    EXPECT_TRUE(core.threads_running());
    EXPECT_TRUE(core.analyticsALPRResult.isRunningAnalytics.load());
    EXPECT_EQ(GlobalProvider::CameraViewWidth.load(), 2560);
    EXPECT_EQ(GlobalProvider::CameraViewHeight.load(), 1440);
    ASSERT_NE(core.slot(11), nullptr);
    EXPECT_EQ(core.slot(11)->vaIndex, 11);
    ALPRCoreData* first = core.slot(0);
    // Unchanged sizes and the same slot address show that a second start neither scales again nor
    // builds new slots.
    core.start_thread();  // already running: nothing new
    EXPECT_EQ(core.slot(0), first);
    EXPECT_EQ(GlobalProvider::CameraViewWidth.load(), 2560);

    core.release();
    EXPECT_FALSE(core.threads_running());
    EXPECT_FALSE(core.localVAThread.joinable());
    EXPECT_TRUE(core.worker_exited());
    EXPECT_FALSE(core.analyticsALPRResult.isRunningAnalytics.load());

    // A later start makes new threads and keeps the slots.
    core.start_thread();
    EXPECT_TRUE(core.threads_running());
    // Release ends the threads but leaves the slots alive, so a slot pointer taken earlier is
    // still good.
    EXPECT_EQ(core.slot(0), first);
    core.release();
    EXPECT_FALSE(core.localVAThread.joinable());
}

// ---- binding ----

class Binding : public CoreFixture {
protected:
    // The position and size are percentages of the full frame, not of the camera's rectangle.
    static AlprStore::PlateShape Shape(int type, double x, double y, double w, double h) {
        AlprStore::PlateShape s;
        s.ShapeType = type;
        s.XPercent = x;
        s.YPercent = y;
        s.WidthPercent = w;
        s.HeightPercent = h;
        return s;
    }
};

TEST_F(Binding, CopiesTheCameraSettingsIntoTheSlot) {
    AlprStore::PlateSetting st;
    st.CameraPosition = 100;
    st.Steep = 10;
    st.InMotionDirection = true;
    st.PriorityEnter = false;
    st.AutoLightBalance = true;
    st.EnableMotionDirectionDetect = false;
    // Only shapes of type 2 become masks, so two of these five are kept, in their order.
    st.VaShapes = std::make_shared<std::vector<AlprStore::PlateShape>>(std::vector<AlprStore::PlateShape>{
        Shape(2, 10, 20, 5, 10), Shape(1, 0, 0, 50, 50), Shape(3, 0, 0, 50, 50), Shape(4, 0, 0, 50, 50),
        Shape(2, 50, 50, 10, 10)});
    AlprStore::SetPlateSetting(20, st);
    core->set_cam_data(4, 20, "gate", cv::Rect(100, 50, 1600, 900), 1920, 1080);
    ALPRCoreData* s = slot(4);
    EXPECT_EQ(s->cameraId, 20);
    EXPECT_EQ(s->vaRectWidth, 1600);
    EXPECT_EQ(s->vaRectHeight, 900);
    EXPECT_FALSE(s->useOtherServerVA);
    EXPECT_FALSE(s->useLPRServer);
    // The angle is 55 - 100 * 55 / 157 = 19.968.
    EXPECT_NEAR(s->cameraAngle, 19.968153, 1e-5);
    // The steepness is stored in radians with its sign turned: 10 degrees become -0.1745.
    EXPECT_NEAR(s->steep, -0.17453293, 1e-7);
    EXPECT_TRUE(s->inMotionDirection);
    EXPECT_FALSE(s->priorityEnter);
    EXPECT_TRUE(s->autoLightBalance);
    EXPECT_FALSE(s->enableMotionDirectionDetect);
    ASSERT_EQ(s->maskRectCount, 2);
    // Masks are placed relative to the camera's rectangle: 10% of 1920 is 192, less the
    // rectangle's x of 100 gives 92, and 20% of 1080 is 216, less 50 gives 166.
    EXPECT_EQ(s->maskRects[0], cv::Rect(192 - 100, 216 - 50, 96, 108));
    EXPECT_EQ(s->maskRects[1], cv::Rect(960 - 100, 540 - 50, 192, 108));
}

// Positions within 5 of 157 count as straight ahead. Below that band the angle is 55 - pos * 55 /
// 157, so 151 gives about 2.10. The upper side is not its mirror: 163 gives -2.02454, which is 157
// * 55 / 163 - 55.
TEST_F(Binding, CameraPositionNearStraightAheadGivesNoAngle) {
    struct Case {
        int16_t pos;
        double angle;
    };
    for (Case c : {Case{152, 0.0}, Case{162, 0.0}, Case{157, 0.0}, Case{151, 55.0 - 151 * 55.0 / 157.0},
                   Case{163, -2.02454}}) {
        AlprStore::PlateSetting st;
        st.CameraPosition = c.pos;
        AlprStore::SetPlateSetting(21, st);
        core->set_cam_data(0, 21, "", cv::Rect(0, 0, 640, 360), 640, 360);
        EXPECT_NEAR(slot(0)->cameraAngle, c.angle, 1e-5) << c.pos;
    }
}

// The outside service counts only when it has an address, and it then takes the place of the LPR
// server even in Japan mode. Without it, Japan mode turns on both flags.
TEST_F(Binding, JapanModeAndTheOutsideServiceChooseTheRemoteRules) {
    struct Case {
        bool japan, detectByOther, address;
        bool other, lpr;
    };
    const Case cases[] = {{true, false, false, true, true},
                          {true, true, true, true, false},
                          {false, true, true, true, false},
                          {false, true, false, false, false},
                          {false, false, false, false, false}};
    for (const Case& c : cases) {
        GlobalProvider::IsJapaneseCountryCode.store(c.japan);
        AlprStore::PlateSetting st;
        st.DetectPlateByAnotherServer = c.detectByOther;
        st.HasServerAddress = c.address;
        AlprStore::SetPlateSetting(22, st);
        core->set_cam_data(1, 22, "", cv::Rect(0, 0, 640, 360), 640, 360);
        EXPECT_EQ(slot(1)->useOtherServerVA, c.other);
        EXPECT_EQ(slot(1)->useLPRServer, c.lpr);
    }
}

// Binding to -1 copies no settings, so the light balance and the mask of the earlier binding stay.
// They are given values that differ from an empty slot to make this visible.
TEST_F(Binding, CameraMinusOneWritesOnlyItsIdAndTheRectangle) {
    ALPRCoreData* s = slot(5);
    s->autoLightBalance = true;
    s->maskRects = {cv::Rect(1, 1, 2, 2)};
    s->maskRectCount = 1;
    core->set_cam_data(5, -1, "", cv::Rect(0, 0, 300, 200), 640, 360);
    EXPECT_EQ(s->cameraId, -1);
    EXPECT_EQ(s->vaRectWidth, 300);
    EXPECT_EQ(s->vaRectHeight, 200);
    EXPECT_TRUE(s->autoLightBalance);
    EXPECT_EQ(s->maskRectCount, 1);
}

// Each refusal is seen by the slot keeping camera -1. Reset obeys the same start rule: on a core
// that is not started it leaves an open session open.
TEST_F(Binding, NothingHappensBeforeStartForIndexMinusOneOrInParkingMode) {
    AlprStore::PlateSetting st;
    AlprStore::SetPlateSetting(23, st);
    core->set_cam_data(-1, 23, "", cv::Rect(0, 0, 300, 200), 640, 360);
    GlobalProvider::IsParking.store(true);
    core->set_cam_data(6, 23, "", cv::Rect(0, 0, 300, 200), 640, 360);
    EXPECT_EQ(slot(6)->cameraId, -1);
    GlobalProvider::IsParking.store(false);
    core->isStarted.store(false);
    core->set_cam_data(6, 23, "", cv::Rect(0, 0, 300, 200), 640, 360);
    EXPECT_EQ(slot(6)->cameraId, -1);
    slot(6)->isDetecting = true;
    core->reset_cam_data(6);
    EXPECT_TRUE(slot(6)->isDetecting.load());
    slot(6)->isDetecting = false;
}

TEST_F(Binding, TwelveCamerasGetTwelveSlotsAThirteenthIsRefused) {
    // Thirteen cameras, 30 to 42, go to indexes 0 to 12; the last index has no slot.
    for (int cam = 30; cam < 43; ++cam) {
        AlprStore::SetPlateSetting(cam, AlprStore::PlateSetting{});
        core->set_cam_data(cam - 30, cam, "", cv::Rect(0, 0, 320, 180), 320, 180);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(slot(i)->cameraId, 30 + i);
    EXPECT_EQ(core->slot(12), nullptr);
    FramePtr f(MakeFrame(64, 64, 1));
    for (int i = 0; i < 3; ++i) core->push_avframe(f.get(), 12, cv::Rect(0, 0, 64, 64), nullptr);
    EXPECT_EQ(core->batch_queue_size(), 0u);
    // Has to return quietly, since slot(12) is null.
    core->reset_cam_data(12);
}

TEST_F(Binding, ResetClosesTheSessionWithoutAnalysisAndResumesTheWorker) {
    AlprStore::SetPlateSetting(24, AlprStore::PlateSetting{});
    core->set_cam_data(7, 24, "", cv::Rect(0, 0, 800, 400), 800, 400);
    ALPRCoreData* s = slot(7);
    // The reader answers with this plate for frames tagged 1. All three frames of the batch below
    // carry that tag, hence the count of 3.
    reader.script(1, {{"29A12345", 0.85f, 100, 100, 80, 20, ""}});
    core->detect_local(Batch(7, 1, 1, 1), 7);
    ASSERT_TRUE(s->isDetecting.load());
    ASSERT_EQ(s->plateResultCount[0], 3);
    // Copied before the reset, which empties the results; the id is needed afterwards to show that
    // the stored picture is gone as well.
    int32_t id = s->plateResults[0][0].matIndex;
    EXPECT_FALSE(core->get_detect_mat(id).empty());
    // A half-filled batch is dropped too.
    core->push(TaggedImage(16, 16, 1), 7, nullptr);

    // Paused first, so that the reset is seen to resume the worker.
    core->set_is_pause(true);
    core->reset_cam_data(7);
    EXPECT_FALSE(s->isDetecting.load());
    // The session sends one event when it opens and one when it closes; the reset must still send
    // the closing one although nothing is handed over for analysis.
    EXPECT_EQ(MotionEvents(24), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(s->plateResultCount[0], 0);
    EXPECT_TRUE(core->get_detect_mat(id).empty());
    EXPECT_TRUE(HandedOver().empty());
    EXPECT_FALSE(core->isPauseLocalVA.load());
    EXPECT_FALSE(s->frames[2]);
    EXPECT_EQ(s->cameraId, 24);  // the binding stays
}

}  // namespace

namespace {

// A failed start throws but leaves isStarted set. The next start therefore has to go by the
// running threads, not by that flag, to try again.
TEST(CoreLifetime, ARefusedThreadLeavesNoRunningFlagAndTheNextStartTriesAgain) {
    OptionsGuard guard;
    ALPRCore core;
    core.threadStarter = [](std::thread&, std::function<void()>) { return false; };
    try {
        core.start_thread();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "start local VA thread fail!");
    }
    EXPECT_TRUE(core.isStarted.load());
    EXPECT_FALSE(core.threads_running());
    EXPECT_FALSE(core.localVAThread.joinable());
    // Release also has to work on a core whose worker thread never came to life.
    core.release();

    core.threadStarter = platform::StartThread;
    core.start_thread();
    EXPECT_TRUE(core.threads_running());
    core.release();
    EXPECT_FALSE(core.localVAThread.joinable());
}

TEST(CoreLifetime, ARefusedAnalysisThreadStartsNoWorker) {
    OptionsGuard guard;
    ALPRCore core;
    // Only the analysis part is refused. The core's own starter still works, so a joinable worker
    // would mean it was started in spite of the failure.
    core.analyticsALPRResult.threadStarter = [](std::thread&, std::function<void()>) { return false; };
    EXPECT_THROW(core.start_thread(), std::exception);
    EXPECT_FALSE(core.threads_running());
    EXPECT_FALSE(core.localVAThread.joinable());
    EXPECT_FALSE(core.analyticsALPRResult.isRunningAnalytics.load());
}

}  // namespace
