// The face worker of a camera with the scripted module: what the module is asked for each face
// rectangle, the events its faces become, rectangles beyond the frame, the thread's period and
// start failures, and frames that arrive during a pass.
#include <atomic>
#include <cstdio>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "AnalyticsTestSupport.h"
#include "analytics/AnalyticsEventRecords.h"
#include "base/Base64.h"
#include "base/Console.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"

namespace {

// Exercises a camera's face worker in two ways. Pass configures the camera, puts a frame in place
// and runs detect_face_proc directly, so calls and events are complete when it returns; the thread
// tests push frames until the worker has made the calls they need. Both read the calls recorded by
// the scripted control and the events gathered by RecordingCallback. The last suite checks the
// start of the face and the parking worker alike, once with the module's function absent and once
// with the thread refused.
constexpr int kCam = 7;
using zelmor_scripted_module::Face;

// Position and size are percentages of the frame. The default id 11 is the one that the event test
// expects to find in data2.
VAShapeRef FaceRect(double x, double y, double w, double h, int scanMs = 300, int64_t id = 11) {
    auto s = at::Rectangle(x, y, w, h, {at::FACE});
    s->ScanTime = scanMs;
    s->Id = id;
    return s;
}

cv::Mat Decoded(const std::string& base64) {
    // Text that is not valid base64 becomes an empty buffer, so an absent value is never read.
    return cv::imdecode(base64_decode(base64).value_or(std::vector<uint8_t>{}), cv::IMREAD_COLOR);
}

// The text standard output received while body ran.
template <class F>
std::string ConsoleOf(F body) {
    FILE* out = std::tmpfile();
    console::SetConsoleStream(out);
    body();
    // Null ends the redirection before the file is read and closed.
    console::SetConsoleStream(nullptr);
    // A C stream that was written must be repositioned before it is read; the rewind also puts the
    // read at the beginning.
    std::rewind(out);
    std::string text(4096, '\0');
    // At most 4096 bytes are read, and the string is cut to the number that arrived, so the caller
    // can compare it exactly.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
}

class FacePass : public ::testing::Test {
protected:
    void SetUp() override {
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
        events.install();
    }
    void TearDown() override {
        // The camera is stopped before the recorder goes, so no worker can still be delivering
        // events when it is uninstalled.
        api.clear_camera_area_info(kCam);
        RecordingCallback::uninstall();
    }
    // One pass over a frame of the size given, on the test's thread.
    DetectResultCameraData& Pass(std::shared_ptr<VAShapeList> shapes, int width = 1000, int height = 1000) {
        // Expects the shapes to give the camera something to do, so it is not suited to lists that
        // are skipped as a whole.
        EXPECT_TRUE(api.set_camera_area_info(shapes, kCam, width, height, 0));
        DetectResultCameraData& cam = *api.camera_data(kCam);
        // The entry is looked up by hand because no frame goes through push_detect here, and so no
        // worker is started.
        cam.detect_face_entry = api.find_function<zelmor_image_processing::detect_face_fn>("detect_face");
        // The frame has the configured size, so percentages turn into the pixels the tests expect.
        // Mat takes the height first.
        cam.face_frame = cv::Mat(height, width, CV_8UC3, cv::Scalar(30, 60, 90));
        cam.detect_face_proc();
        return cam;
    }
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
    RecordingCallback events;
};

struct AskCase {
    const char* name;
    double minWidthPercent, minHeightPercent;
    int scanMs;
    int minWidth, minHeight;
    bool tracking;
    int period;
};
std::ostream& operator<<(std::ostream& os, const AskCase& c) { return os << c.name; }
class Asked : public FacePass, public ::testing::WithParamInterface<AskCase> {};

// The rectangle is 40 percent of a 1000 x 1000 frame, so the module must get a 400 x 400 picture
// whatever the minimum sizes are.
TEST_P(Asked, SizesAndTrackingOfTheCall) {
    const AskCase& c = GetParam();
    auto rect = FaceRect(10, 10, 40, 40, c.scanMs);
    rect->MinObjWidth = c.minWidthPercent;
    rect->MinObjHeight = c.minHeightPercent;
    Pass(at::Shapes({rect}));
    EXPECT_EQ(api.snapshot(kCam)->face_period_ms, c.period);
    const auto calls = control->calls_of("detect_face");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cam, kCam);
    EXPECT_EQ(calls[0].min_width, c.minWidth);
    EXPECT_EQ(calls[0].min_height, c.minHeight);
    EXPECT_EQ(calls[0].tracking, c.tracking);
    EXPECT_EQ(calls[0].width, 400);
    EXPECT_EQ(calls[0].height, 400);
}

// Minimums are percentages of the frame with a floor of 80 by 90 pixels: 1.9 percent is 19 and
// rises to 80, 5 percent of the height is 50 and rises to 90, while 12 percent is 120 and stays.
// Tracking is asked for at 399 ms and no longer at 400, and a scan time of 9000 is held at 5000.
INSTANTIATE_TEST_SUITE_P(Cases, Asked,
                         ::testing::Values(AskCase{"SmallMinimumsRiseToTheFloor", 1.9, 1, 300, 80, 90, true, 300},
                                           AskCase{"LargeMinimumsStay", 1.9, 12, 300, 80, 120, true, 300},
                                           AskCase{"WiderThanTheFloor", 10, 5, 399, 100, 90, true, 399},
                                           AskCase{"At400NoTracking", 0, 0, 400, 80, 90, false, 400},
                                           AskCase{"NoScanBelow5000", 0, 0, 9000, 80, 90, false, 5000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(FacePass, EveryFaceIsAnEventWithItsRectangle) {
    control->faces = {Face{"RkFDRTE=", "10,20,30,40 58x61", 4}, Face{"RkFDRTI=", "1,2 90x99", 9}};
    auto rect = FaceRect(10, 20, 30, 25);
    rect->AccuracyPercent = 55;
    rect->IgnoreTime = 7000;
    // Taken before the pass as the lower bound for the events' ticks.
    const uint64_t before = platform::GetTickCount64();
    Pass(at::Shapes({rect}));
    const auto faces = events.events_of(DETECT_FACE);
    ASSERT_EQ(faces.size(), 2u);
    std::string areaText;
    for (size_t k = 0; k < faces.size(); ++k) {
        const auto* r = faces[k].data1.get<DetectFaceEventRecord>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->face_image, control->faces[k].image);
        EXPECT_EQ(r->face_text, control->faces[k].text);
        EXPECT_EQ(r->track_id, control->faces[k].track_id);
        // The shape's 55 percent reaches the event as a fraction, 0.55.
        EXPECT_FLOAT_EQ(r->min_score, 0.55f);
        EXPECT_EQ(r->ignore_time_ms, 7000);
        EXPECT_GE(r->tick, before);
        ASSERT_NE(faces[k].data2.get<int64_t>(), nullptr);
        EXPECT_EQ(*faces[k].data2.get<int64_t>(), 11);
        EXPECT_EQ(faces[k].value1, kCam);
        EXPECT_EQ(faces[k].value2, 0);
        // The first event's picture is kept, and the later ones are compared with it.
        if (k == 0) areaText = r->area_image;
        else EXPECT_EQ(r->area_image, areaText) << "one area image per rectangle";
    }
    // 30 by 25 percent of the frame gives 300 by 250 pixels. Just the size is checked, not the
    // pixel values.
    const cv::Mat area = Decoded(areaText);
    EXPECT_EQ(area.cols, 300);
    EXPECT_EQ(area.rows, 250);
}

// What the module writes and what it answers are set apart, so the two can contradict each other.
struct AnswerCase {
    const char* name;
    int written;   // faces the module writes
    int answer;    // what it answers
    size_t events;
};
std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }
class Answers : public FacePass, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, OnlyTheFacesTheModuleMayWrite) {
    for (int k = 0; k < GetParam().written; ++k) control->faces.push_back(Face{"aW1n", "t" + std::to_string(k), k});
    // Makes the module answer with the number on the next line instead of one that follows from
    // its faces.
    control->faces_answer_count = true;
    control->faces_count = GetParam().answer;
    Pass(at::Shapes({FaceRect(0, 0, 50, 50)}));
    EXPECT_EQ(events.count(DETECT_FACE), GetParam().events);
}

// The answer decides, not what was written: two faces written with an answer of 0 give no event.
// Above nine it is capped, so ten written and 12 answered give nine events.
INSTANTIATE_TEST_SUITE_P(Cases, Answers,
                         ::testing::Values(AnswerCase{"None", 0, 0, 0}, AnswerCase{"Negative", 0, -3, 0},
                                           AnswerCase{"ZeroAfterWriting", 2, 0, 0},
                                           AnswerCase{"MoreThanNineAreNine", 10, 12, 9}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(FacePass, AFaceTextWithoutItsEndStaysInItsBuffer) {
    // Sixty characters are scripted and the event must carry the first 48, which shows that
    // reading stops at the buffer's size.
    control->faces = {Face{"aW1n", std::string(60, 'x'), 1, false}};
    Pass(at::Shapes({FaceRect(0, 0, 50, 50)}));
    const auto faces = events.events_of(DETECT_FACE);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].data1.get<DetectFaceEventRecord>()->face_text, std::string(48, 'x'));
}

// Rectangles reaching beyond the frame are cut at its edges; one wholly outside is skipped, and
// the rectangles after them are served all the same.
TEST_F(FacePass, RectanglesBeyondTheFrameAreClipped) {
    control->faces = {Face{"aW1n", "t", 1}};
    // On the 100 x 100 frame the first rectangle starts at (80, 70), so its 40 x 50 is cut to 20 x
    // 30. The second starts at column 120 and gets no call. The third fits and keeps its 10 x 20.
    Pass(at::Shapes({FaceRect(80, 70, 40, 50, 300, 1), FaceRect(120, 0, 10, 10, 300, 2), FaceRect(0, 0, 10, 20, 300, 3)}),
         100, 100);
    const auto calls = control->calls_of("detect_face");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(cv::Size(calls[0].width, calls[0].height), cv::Size(20, 30));
    EXPECT_EQ(cv::Size(calls[1].width, calls[1].height), cv::Size(10, 20));
    const auto faces = events.events_of(DETECT_FACE);
    ASSERT_EQ(faces.size(), 2u);
    // Ids 1 and 3 show that the skipped rectangle neither ends the pass nor shifts the ids of
    // those after it.
    EXPECT_EQ(*faces[0].data2.get<int64_t>(), 1);
    EXPECT_EQ(*faces[1].data2.get<int64_t>(), 3);
    // The picture in the event is cut in the same way as the one given to the module.
    const cv::Mat area = Decoded(faces[0].data1.get<DetectFaceEventRecord>()->area_image);
    EXPECT_EQ(area.size(), cv::Size(20, 30));
}

// The polygon has the face behaviour, which is enough to switch faces on for the camera, yet a
// pass asks the module nothing: one shape is not a rectangle and the other is not for faces.
TEST_F(FacePass, OnlyEnabledFaceRectanglesAreJobs) {
    auto polygon = at::Polygon({{0, 0}, {50, 0}, {50, 50}}, {at::FACE});
    auto other = at::Rectangle(0, 0, 50, 50, {at::CROWD});
    DetectResultCameraData& cam = Pass(at::Shapes({polygon, other}));
    EXPECT_TRUE(cam.face_enabled.load());
    EXPECT_TRUE(control->calls_of("detect_face").empty());
}

// Frames of one grey value, every 10 ms, until pred holds (at most 5 s).
bool PushUntil(ImageProcessing_API& api, int value, const std::function<bool()>& pred) {
    // The grey value marks the frames, so a test can tell from first_pixel which one reached the
    // module. The result is false when the time runs out.
    return zt::WaitUntil([&] {
        api.push_detect(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(value)), kCam);
        platform::Sleep(10);
        return pred();
    }, 5000);
}

struct PeriodCase {
    const char* name;
    int scanMs;
    uint64_t minGapMs;
};
std::ostream& operator<<(std::ostream& os, const PeriodCase& c) { return os << c.name; }
class FaceThread : public FacePass, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(FaceThread, PassesOnePeriodApart) {
    ASSERT_TRUE(api.set_camera_area_info(at::Shapes({FaceRect(0, 0, 100, 100, GetParam().scanMs)}), kCam, 64, 48, 0));
    // Three calls give two gaps to measure.
    ASSERT_TRUE(PushUntil(api, 1, [&] { return control->calls_of("detect_face").size() >= 3; }));
    const auto calls = control->calls_of("detect_face");
    // Just a lower bound is checked, because a busy machine may stretch a gap but must not shorten
    // it.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at_ms - calls[i - 1].at_ms, GetParam().minGapMs);
    api.clear_camera_area_info(kCam);
    EXPECT_FALSE(api.camera_data(kCam)->has_threads());
}

// A scan time of 0 must still leave 50 ms between passes, so that the thread does not take up a
// processor.
INSTANTIATE_TEST_SUITE_P(Cases, FaceThread,
                         ::testing::Values(PeriodCase{"ScanTime", 300, 300}, PeriodCase{"ZeroScanDoesNotSpin", 0, 50}),
                         [](const auto& i) { return std::string(i.param.name); });

// A frame handed in while the module works is dropped: the next pass sees the first frame handed
// in after the pass ended.
TEST_F(FacePass, AFrameDuringAPassIsDropped) {
    ASSERT_TRUE(api.set_camera_area_info(at::Shapes({FaceRect(0, 0, 100, 100, 100)}), kCam, 64, 48, 0));
    {
        // The worker thread reads the flag inside the module, so it is changed under the control's
        // lock.
        std::lock_guard<std::mutex> g(control->lock);
        control->face_hold = true;
    }
    // One recorded call means that the module now holds the frame of value 10.
    ASSERT_TRUE(PushUntil(api, 10, [&] { return control->calls_of("detect_face").size() == 1; }));
    DetectResultCameraData& cam = *api.camera_data(kCam);
    // These frames arrive while the module is held. Their value 20 must not turn up in a later
    // call.
    for (int i = 0; i < 5; ++i) api.push_detect(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(20)), kCam);
    {
        std::lock_guard<std::mutex> g(control->lock);
        control->face_hold = false;
    }
    // Waits until the pass has let go of its frame; a frame of value 30 pushed earlier could be
    // dropped like those of value 20.
    ASSERT_TRUE(zt::WaitUntil([&] { return !cam.face_frame_pending.load(); }, 5000));
    ASSERT_TRUE(PushUntil(api, 30, [&] { return control->calls_of("detect_face").size() >= 2; }));
    const auto calls = control->calls_of("detect_face");
    EXPECT_EQ(calls[0].first_pixel, 10);
    EXPECT_EQ(calls[1].first_pixel, 30);
}

// A stop while the module works ends the thread once the module returns; nothing runs after it.
TEST_F(FacePass, AStopDuringAPassWaitsForTheModule) {
    ASSERT_TRUE(api.set_camera_area_info(at::Shapes({FaceRect(0, 0, 100, 100, 100)}), kCam, 64, 48, 0));
    {
        std::lock_guard<std::mutex> g(control->lock);
        control->face_hold = true;
    }
    ASSERT_TRUE(PushUntil(api, 10, [&] { return control->calls_of("detect_face").size() == 1; }));
    std::atomic<bool> stopped{false};
    // Clearing runs on its own thread because it blocks; on the test's thread the hold could not
    // be released any more.
    std::thread stopper([&] {
        api.clear_camera_area_info(kCam);
        stopped = true;
    });
    // Leaves the clearing time to return too early, if it did not wait for the worker.
    platform::Sleep(50);
    EXPECT_FALSE(stopped.load()) << "the thread is joined, not left in the module";
    {
        std::lock_guard<std::mutex> g(control->lock);
        control->face_hold = false;
    }
    // The join comes after the release, since before it neither the worker nor the clearing could
    // finish.
    stopper.join();
    EXPECT_FALSE(api.camera_data(kCam)->has_threads());
    for (int i = 0; i < 5; ++i) api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
    // 300 ms is three scan periods of this rectangle, long enough for a surviving worker to make
    // another call.
    platform::Sleep(300);
    EXPECT_EQ(control->calls_of("detect_face").size(), 1u);
}

// A row names a worker by its behaviour, the module variant without that worker's function, the
// console text expected then, and the error text of a refused thread.
struct StartCase {
    const char* name;
    BEHAVIOR_ENUM behaviour;
    const char* variant;
    const char* missing;
    const char* refused;
};
std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }
class WorkerStart : public ::testing::TestWithParam<StartCase> {
protected:
    // Builds the smallest list that needs the worker under test: a rectangle for faces, a polygon
    // for parking.
    std::shared_ptr<VAShapeList> Shapes() {
        if (GetParam().behaviour == at::FACE) return at::Shapes({FaceRect(0, 0, 50, 50)});
        return at::Shapes({at::Polygon({{0, 0}, {50, 0}, {50, 50}}, {at::PARKING})});
    }
};

TEST_P(WorkerStart, WithoutItsFunctionNoThreadAndNoRetry) {
    ImageProcessing_API api;
    ASSERT_NE(at::LoadScripted(api, GetParam().variant), nullptr) << api.last_load_error();
    ASSERT_TRUE(api.set_camera_area_info(Shapes(), kCam, 64, 48, 0));
    const std::string text = ConsoleOf([&] {
        // Three frames are pushed but the message is expected once, so a second attempt to start
        // would show up as extra text.
        for (int i = 0; i < 3; ++i) api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
    });
    EXPECT_EQ(text, std::string(GetParam().missing) + "\n");
    EXPECT_FALSE(api.camera_data(kCam)->has_threads());
}

TEST_P(WorkerStart, ARefusedThreadIsAnErrorOfTheFrame) {
    ImageProcessing_API api;
    ASSERT_NE(at::LoadScripted(api), nullptr) << api.last_load_error();
    ASSERT_TRUE(api.set_camera_area_info(Shapes(), kCam, 64, 48, 0));
    // The refusal is set after the configuration, so it meets the thread start that the first
    // frame causes.
    platform::RefuseThreadStarts(1);
    try {
        api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
        // Reached when push_detect returns normally, which would mean that the refusal was
        // swallowed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().refused);
    }
    // Lifts the refusal, so the push below fails to start a thread because of the camera's own
    // state. It also keeps the setting from reaching later tests.
    platform::RefuseThreadStarts(0);
    EXPECT_FALSE(api.camera_data(kCam)->has_threads());
    api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
    EXPECT_FALSE(api.camera_data(kCam)->has_threads()) << "tried once until the camera is stopped";
    api.clear_camera_area_info(kCam);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerStart,
    ::testing::Values(StartCase{"Face", at::FACE, "no_detect_face", "could not locate the function",
                                "Start face processing thread fail!"},
                      StartCase{"Parking", at::PARKING, "no_detect_parking_lot",
                                "could not locate the function detect parking lot",
                                "Start parking lot processing thread fail!"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
