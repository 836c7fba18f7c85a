// The detection thread of a camera with the scripted module: the cadence of hand-overs, a module
// without detect or refusing the camera, a refused thread, and stopping and restarting that never
// leaves two detections of one camera running.
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "base/Console.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"

namespace {

constexpr int kCam = 6;
using Clock = std::chrono::steady_clock;

struct CudaFlag {
    explicit CudaFlag(bool on) : before(GlobalProvider::HasCudaInstalled.load()) { GlobalProvider::HasCudaInstalled = on; }
    ~CudaFlag() { GlobalProvider::HasCudaInstalled = before; }
    bool before;
};

std::shared_ptr<VAShapeList> EnterZone() { return at::Shapes({at::Rectangle(0, 0, 100, 100, {at::ENTER})}); }

// Frames of 64 x 48, one every 10 ms, for ms milliseconds.
void PushFrames(ImageProcessing_API& api, int ms, int cam = kCam) {
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 80, 120));
    const auto start = Clock::now();
    // Times are counted from the start and not from the last push, so a late frame does not shift
    // the others: 2000 ms always gives 200 frames, and delayed ones are caught up without a sleep.
    for (auto next = start; next - start < std::chrono::milliseconds(ms); next += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(next);
        // A clone for each push, so frames handed to the detection thread never share pixels with
        // a later one.
        api.push_detect(frame.clone(), cam);
    }
}

bool Running(ImageProcessing_API& api, int cam = kCam) {
    auto s = api.snapshot(cam);
    return s && s->detection_running;
}

// Frames until the detection thread runs.
bool StartDetection(ImageProcessing_API& api, int cam = kCam) {
    const cv::Mat frame(48, 64, CV_8UC3);
    // Pushing a frame is what starts the thread, and it reports running only some time later, so
    // each try pushes again until the snapshot says so or 5 s are over.
    return zt::WaitUntil([&] {
        api.push_detect(frame.clone(), cam);
        return Running(api, cam);
    }, 5000);
}

class Detection : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed load ends the test here, before a body can use the null control.
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
    }
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
};

struct CadenceCase {
    const char* name;
    bool cuda;
    int calls;  // detect calls for frames every 10 ms over 2 s
    int slack;
};
std::ostream& operator<<(std::ostream& os, const CadenceCase& c) { return os << c.name; }
class HandOver : public Detection, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(HandOver, OneFramePerInterval) {
    // The fixture's api was loaded before the flag is set; a separate one keeps the order of load,
    // flag and first configuration in this test's hands.
    ImageProcessing_API own;
    auto* c = at::LoadScripted(own);
    ASSERT_NE(c, nullptr);
    CudaFlag cuda(GetParam().cuda);  // the table, made by the first configuration, takes its interval
    ASSERT_TRUE(own.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    ASSERT_TRUE(StartDetection(own));
    PushFrames(own, 2000);
    // The last frame may still be waiting for its interval. Stopping before it is taken would lose
    // a call from the count.
    ASSERT_TRUE(zt::WaitUntil([&] { return !own.camera_data(kCam)->new_frame_pending.load(); }, 2000));
    own.clear_camera_area_info(kCam);
    int calls = int(c->calls_of("detect").size());
    EXPECT_NEAR(calls, GetParam().calls, GetParam().slack);
    for (const auto& call : c->calls_of("detect")) {
        EXPECT_EQ(call.width, 64);
        EXPECT_EQ(call.height, 48);
    }
}

// Over 2000 ms, 8 calls are about one per 250 ms and 34 about one per 59 ms. The slack covers the
// frames of the start and uneven scheduling.
INSTANTIATE_TEST_SUITE_P(Cases, HandOver,
                         ::testing::Values(CadenceCase{"Processor", false, 8, 1}, CadenceCase{"Gpu", true, 34, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Detection, ResultsArriveAndRaiseTheirEvent) {
    RecordingCallback events;
    events.install();
    control->steady[kCam] = {at::Raw(10, 10, 20, 20, 900, 2, 200000001)};
    ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    ASSERT_TRUE(StartDetection(api));
    EXPECT_TRUE(events.wait_count(IMAGE_PROCESSING_DETECT_RESULT, 1, std::chrono::milliseconds(5000)));
    auto s = api.snapshot(kCam);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->results.size(), 1u);
    EXPECT_EQ(s->results[0].track_id, 200000001);
    // The camera is stopped before the callback is removed, so the detection thread is no longer
    // raising events by then.
    api.clear_camera_area_info(kCam);
    RecordingCallback::uninstall();
}

TEST_F(Detection, ADetectionFailureKeepsTheLoopGoing) {
    control->detect_throws = true;
    ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    ASSERT_TRUE(StartDetection(api));
    const cv::Mat frame(48, 64, CV_8UC3);
    EXPECT_TRUE(zt::WaitUntil([&] {
        api.push_detect(frame.clone(), kCam);
        // Two calls are needed: the first one throws, and only a second shows that the loop
        // outlived it. Frames are pushed throughout, as each detection uses one up.
        return control->calls_of("detect").size() >= 2;
    }, 5000));
    EXPECT_TRUE(Running(api));
    api.clear_camera_area_info(kCam);
}

// Not on the fixture, which loads the full module. Two frames are pushed because a retry would
// show as a second line in the captured console text.
TEST(DetectionStart, WithoutDetectOnlyShapesAndNoRetry) {
    ImageProcessing_API api;
    ASSERT_NE(at::LoadScripted(api, "no_detect"), nullptr) << api.last_load_error();
    FILE* progress = std::tmpfile();
    console::SetConsoleStream(progress);
    ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    EXPECT_FALSE(api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam));
    EXPECT_FALSE(api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam));
    // The console is taken off the file before it is read and closed, so nothing can write to a
    // closed stream.
    console::SetConsoleStream(nullptr);
    std::rewind(progress);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), progress));
    std::fclose(progress);
    EXPECT_EQ(text, "could not locate the function\n") << "said once: no retry before the camera is stopped";
    EXPECT_FALSE(api.camera_data(kCam)->has_threads());
}

TEST_F(Detection, AModuleRefusingTheCameraEndsTheThread) {
    control->initcam_answer = 0;
    ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
    ASSERT_TRUE(zt::WaitUntil([&] { return !control->calls_of("initcam").empty(); }, 5000));
    // 300 ms is longer than the slower hand-over interval of about 250 ms, so a thread still alive
    // would have called detect at least once.
    PushFrames(api, 300);
    EXPECT_TRUE(control->calls_of("detect").empty());
    EXPECT_FALSE(Running(api));
    EXPECT_TRUE(api.camera_data(kCam)->detection_started.load()) << "not started again before a stop";
    EXPECT_EQ(control->calls_of("initcam").size(), 1u);
}

TEST_F(Detection, ARefusedThreadIsAnErrorOfTheFrame) {
    ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
    platform::RefuseThreadStarts(1);
    try {
        api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
        // Reached only if push_detect returns normally; the refused start has to come out as an
        // exception in the caller's thread.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Start image processing thread fail!");
    }
    // Clears any refusal left over, so that later tests can start their threads.
    platform::RefuseThreadStarts(0);
}

// Stop and start again many times while detections take a while: one detection of the camera at
// a time, the detector unloaded only after its last detection, and a stop during the thread's
// start ends that thread too.
TEST_F(Detection, StopAndRestartNeverOverlap) {
    // Slow detections make it likely that a stop lands in the middle of one, where an overlap
    // would show.
    control->detect_sleep_ms = 30;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(api.set_camera_area_info(EnterZone(), kCam, 64, 48, 0));
        if (round % 2) ASSERT_TRUE(StartDetection(api));
        PushFrames(api, round % 2 ? 300 : 20);  // even rounds stop while the thread starts
        api.clear_camera_area_info(kCam);
        EXPECT_FALSE(api.camera_data(kCam)->has_threads());
    }
    const size_t detects = control->calls_of("detect").size();
    EXPECT_GT(detects, 0u);
    PushFrames(api, 200);
    EXPECT_EQ(control->calls_of("detect").size(), detects) << "nothing runs after the last stop";
    // The empty name returns the calls of every function. in_flight counts the detections running
    // at that moment, the call itself included: 1 for a lone detect, 0 when initcam unloads.
    for (const auto& call : control->calls_of("")) {
        if (call.name == "detect") EXPECT_EQ(call.in_flight, 1);
        if (call.name == "initcam" && !call.enable) EXPECT_EQ(call.in_flight, 0) << "unloaded during a detection";
    }
}

// Shut-down stops every camera's thread at once and waits for them, without a pause per camera.
TEST_F(Detection, ReleaseJoinsEveryThreadWithoutWaiting) {
    for (int cam : {1, 2, 3}) {
        ASSERT_TRUE(api.set_camera_area_info(EnterZone(), cam, 64, 48, 0));
        ASSERT_TRUE(StartDetection(api, cam));
    }
    // Static, because the observer captures nothing and can reach only such variables. They
    // outlive the test, hence the fresh values before each use.
    static std::thread::id releasing;
    static std::atomic<uint64_t> slept{0};
    releasing = std::this_thread::get_id();
    slept = 0;
    platform::SetSleepObserver([](uint32_t ms) {
        // Only the releasing thread counts; the detection threads may sleep as part of their own
        // loop.
        if (std::this_thread::get_id() == releasing) slept += ms;
    });
    api.release();
    platform::SetSleepObserver(nullptr);
    EXPECT_EQ(slept.load(), 0u);
    for (int cam : {1, 2, 3}) EXPECT_FALSE(api.camera_data(cam)->has_threads());
    // release() leaves the analytics paused. The next initialize() lifts that pause but not one
    // set through set_is_pause, so the two have to be told apart.
    EXPECT_FALSE(api.push_detect(cv::Mat(48, 64, CV_8UC3), 1)) << "paused after the release";
    ASSERT_TRUE(api.initialize(at::ScriptedFolder()));
    EXPECT_FALSE(api.is_paused()) << "a start after the shut-down runs the analytics again";
    api.set_is_pause(true);
    api.initialize(at::ScriptedFolder());
    EXPECT_TRUE(api.is_paused()) << "the client's own pause stays";
}

}  // namespace
