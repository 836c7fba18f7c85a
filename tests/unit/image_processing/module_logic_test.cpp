// The export logic with scripted backends: what detect and detect_parking_lot write, the
// diagnostic lines, loading and retrying in updatecam, and the frame released on every path.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DetectorModule.h"
#include "ModuleTestSupport.h"
#include "ScriptedBackends.h"

namespace {

using namespace zelmor_image_processing;
using ipt::Blocks;

// Drives DetectorModule with scripted detectors and trackers, so a test knows which boxes reach it
// and can compare the ints it writes. Harness builds the module around a ScriptedFactory and keeps
// a raw pointer to it, through which a test sets boxes or failures and reads back what the module
// asked for. The usual order is to script, load with updatecam, clear diag, then run an export on
// a copy of the frame. The last test adds a second thread to check that loading does not wait for
// a running detection.
struct Harness {
    Harness() {
        auto f = std::make_unique<ipt::ScriptedFactory>();
        // Take the pointer before the move below, which leaves f null; the module owns the factory
        // from then on.
        factory = f.get();
        module = std::make_unique<DetectorModule>(std::move(f), diag);
    }
    ipt::ScriptedFactory* factory;
    std::ostringstream diag;
    // Declared after diag so that it is destroyed first, while the stream handed to it still
    // exists.
    std::unique_ptr<DetectorModule> module;
    // A cv::Mat copy shares the pixels but has its own header, so a test can pass a copy, see it
    // emptied and still use this one for the next call.
    cv::Mat frame{48, 64, CV_8UC3, cv::Scalar::all(7)};
};

// ---- detect ----

struct DetectCase {
    const char* name;
    std::vector<ObjectBox> detected;
    bool tracking;
    std::function<std::vector<ObjectBox>(std::vector<ObjectBox>)> tracker;  // null: ids 1, 2, ...
    int expected_count;
    std::vector<std::vector<int32_t>> expected_first;  // the first blocks, in order
    std::vector<std::string> expected_lines;
};
std::ostream& operator<<(std::ostream& os, const DetectCase& c) { return os << c.name; }

// x is the index, so that the boxes differ; many(301) is one more than the 300 records a call may
// write.
std::vector<ObjectBox> many(int n) {
    std::vector<ObjectBox> v;
    for (int i = 0; i < n; ++i) v.push_back(ipt::make_box(unsigned(i), 1, 2, 3, 2, 0.5f));
    return v;
}

class Detect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detect, WritesTheBlocks) {
    const DetectCase& c = GetParam();
    Harness h;
    h.factory->objects->boxes = c.detected;
    ASSERT_EQ(h.module->updatecam(4, true, c.tracking, false, false, "/models/"), 1);
    ASSERT_FALSE(h.factory->trackers.empty());
    auto* tracker = h.factory->trackers[0];
    if (c.tracker) tracker->answer = c.tracker;
    // Drops the model path line written while loading, so that only the lines of detect are
    // compared.
    h.diag.str("");

    Blocks blocks(kMaxObjectRecords, 7);
    cv::Mat frame = h.frame;
    EXPECT_EQ(h.module->detect(frame, 4, blocks.pointers()), c.expected_count);
    EXPECT_TRUE(frame.empty()) << "the frame copy is released";
    EXPECT_FLOAT_EQ(h.factory->objects->last_threshold, 0.3f);
    for (std::size_t i = 0; i < c.expected_first.size(); ++i)
        EXPECT_EQ(std::vector<int32_t>(blocks.block(int(i)), blocks.block(int(i)) + 7), c.expected_first[i]) << "block " << i;
    EXPECT_TRUE(blocks.untouched(c.expected_count)) << "blocks beyond the count keep their canaries";
    EXPECT_EQ(ipt::lines_of(h.diag.str()), c.expected_lines);
    // With tracking on the tracker runs once even when nothing was detected, as NoBox shows.
    EXPECT_EQ(tracker->calls, c.tracking ? 1 : 0);
}

// One id for all boxes makes the class part of the exported id visible: class 0 gives 5, class 2
// gives 2 * 100000000 + 5 = 200000005.
std::vector<ObjectBox> ids_five(std::vector<ObjectBox> b) {
    for (ObjectBox& x : b) x.track_id = 5;
    return b;
}

// A block holds x, y, width, height, score in thousandths, class and track id. The score is cut,
// not rounded: 0.7519 gives 751. With tracking off the last int is 0 whatever the class. With
// tracking on the lines describe the detector's boxes and the blocks the tracker's answer, so
// TrackerListReplacesTheDetectors has two lines but one block.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detect,
    ::testing::Values(
        DetectCase{"NoBox", {}, true, nullptr, 0, {}, {}},
        DetectCase{"TrackingOffIdsZeroNoLines", {ipt::make_box(1, 2, 3, 4, 0, 0.5f), ipt::make_box(5, 6, 7, 8, 2, 0.9f)}, false, nullptr, 2,
                   {{1, 2, 3, 4, 500, 0, 0}, {5, 6, 7, 8, 900, 2, 0}}, {}},
        DetectCase{"ClassInTheHundredMillions", {ipt::make_box(1, 2, 3, 4, 0, 0.5f), ipt::make_box(5, 6, 7, 8, 2, 0.9f)}, true, ids_five, 2,
                   {{1, 2, 3, 4, 500, 0, 5}, {5, 6, 7, 8, 900, 2, 200000005}},
                   {"detect object cpu 0,0,0.5,0,1,2,3,4", "detect object cpu 0,0,0.9,2,5,6,7,8"}},
        DetectCase{"ScoreTruncatedInSinglePrecision", {ipt::make_box(0, 0, 1, 1, 1, 0.3005f), ipt::make_box(0, 0, 1, 1, 1, 0.7519f)}, false,
                   nullptr, 2, {{0, 0, 1, 1, 300, 1, 0}, {0, 0, 1, 1, 751, 1, 0}}, {}},
        DetectCase{"LineHasSixSignificantDigits", {ipt::make_box(10, 20, 30, 40, 7, 0.123456789f)}, true, nullptr, 1,
                   {{10, 20, 30, 40, 123, 7, 700000001}}, {"detect object cpu 0,0,0.123457,7,10,20,30,40"}},
        DetectCase{"TrackerListReplacesTheDetectors", {ipt::make_box(1, 1, 1, 1, 0, 0.5f), ipt::make_box(2, 2, 2, 2, 0, 0.5f)}, true,
                   [](std::vector<ObjectBox> b) { return std::vector<ObjectBox>{b[1]}; }, 1,
                   {{2, 2, 2, 2, 500, 0, 0}}, {"detect object cpu 0,0,0.5,0,1,1,1,1", "detect object cpu 0,0,0.5,0,2,2,2,2"}},
        DetectCase{"AtMost300", many(301), false, nullptr, 300, {{0, 1, 2, 3, 500, 2, 0}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectLogic, NoDetectorGivesZeroAndReleasesTheFrame) {
    Harness h;
    Blocks blocks(kMaxObjectRecords, 7);
    cv::Mat frame = h.frame;
    EXPECT_EQ(h.module->detect(frame, 9, blocks.pointers()), 0);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(blocks.untouched(0));
}

// The two failures differ in type: the empty frame gives a runtime_error, the scripted hook a
// logic_error that must arrive unchanged. Both calls share one buffer, so the last check covers
// both.
TEST(DetectLogic, DetectorErrorPassesOnWritesNothingReleasesTheFrame) {
    Harness h;
    h.factory->objects->boxes = {ipt::make_box(1, 1, 1, 1, 0, 0.9f)};
    ASSERT_EQ(h.module->updatecam(1, true, false, false, false, "/m/"), 1);
    Blocks blocks(kMaxObjectRecords, 7);
    cv::Mat empty;
    EXPECT_THROW(h.module->detect(empty, 1, blocks.pointers()), std::runtime_error);
    h.factory->objects->during = [] { throw std::logic_error("inside the network"); };
    cv::Mat frame = h.frame;
    EXPECT_THROW(h.module->detect(frame, 1, blocks.pointers()), std::logic_error);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(blocks.untouched(0));
}

// ---- detect_parking_lot ----

VehicleBox vehicle(float x1, float y1, float x2, float y2, unsigned label, bool flag = true) {
    // The arguments are corners, not a width and height; the export derives the size, so
    // vehicle(5, 5, 85, 85, 5) must come out as 5, 5, 80, 80.
    VehicleBox v;
    v.x1 = x1;
    v.y1 = y1;
    v.x2 = x2;
    v.y2 = y2;
    v.score = 0.9f;
    v.label = label;
    v.flag = flag;
    return v;
}

struct ParkingCase {
    const char* name;
    std::vector<VehicleBox> objects;
    int expected_count;
    std::vector<std::vector<int32_t>> expected;  // first five ints of the first blocks
};
std::ostream& operator<<(std::ostream& os, const ParkingCase& c) { return os << c.name; }

// Each box is 55 wide and high, above the limit of 50, so only the cap of ten can drop any.
std::vector<VehicleBox> twelve() {
    std::vector<VehicleBox> v;
    for (int i = 0; i < 12; ++i) v.push_back(vehicle(float(i * 60), 0, float(i * 60 + 55), 55, 2));
    return v;
}

class Parking : public ::testing::TestWithParam<ParkingCase> {};

TEST_P(Parking, WritesFiveIntsOfEachBlock) {
    const ParkingCase& c = GetParam();
    Harness h;
    h.factory->vehicles->objects = c.objects;
    ASSERT_EQ(h.module->updatecam(2, false, false, false, true, "/m/"), 1);
    h.diag.str("");
    Blocks blocks(kMaxParkingRecords, 10);
    cv::Mat frame = h.frame;
    EXPECT_EQ(h.module->detect_parking_lot(frame, 2, blocks.pointers()), c.expected_count);
    EXPECT_TRUE(frame.empty());
    EXPECT_FLOAT_EQ(h.factory->vehicles->score, 0.5f);
    EXPECT_FLOAT_EQ(h.factory->vehicles->iou, 0.45f);
    EXPECT_EQ(h.factory->vehicles->top_k, 100u);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(std::vector<int32_t>(blocks.block(int(i)), blocks.block(int(i)) + 5), c.expected[i]) << "block " << i;
    EXPECT_TRUE(blocks.tail_untouched(5)) << "ints 5 to 9 belong to the caller";
    EXPECT_TRUE(blocks.untouched(c.expected_count));
    // Only the start of the line is compared, as the time after it varies; rfind from position 0
    // matches nowhere but at the beginning.
    const auto lines = ipt::lines_of(h.diag.str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Detect parking lot time ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parking,
    ::testing::Values(
        ParkingCase{"NoObjectStillTimed", {}, 0, {}},
        ParkingCase{"WidthTruncatesBelow50", {vehicle(0, 0, 49.9f, 80, 2), vehicle(0, 0, 50.0f, 80, 2)}, 1, {{0, 0, 50, 80, 0}}},
        ParkingCase{"HeightTruncatesBelow50", {vehicle(0, 0, 80, 49.99f, 2), vehicle(0, 0, 80, 50.5f, 7)}, 1, {{0, 0, 80, 50, 0}}},
        ParkingCase{"StatusByLabel",
                    {vehicle(0, 0, 80, 80, 3), vehicle(0, 0, 80, 80, 7), vehicle(0, 0, 80, 80, 5), vehicle(0, 0, 80, 80, 2),
                     vehicle(0, 0, 80, 80, 0), vehicle(0, 0, 80, 80, 1)},
                    6, {{0, 0, 80, 80, 3}, {0, 0, 80, 80, 0}, {0, 0, 80, 80, 0}, {0, 0, 80, 80, 0}, {0, 0, 80, 80, 3}, {0, 0, 80, 80, 3}}},
        ParkingCase{"CornerTruncatedTowardZero", {vehicle(100.9f, 20.7f, 200.95f, 90.1f, 2)}, 1, {{100, 20, 100, 69, 0}}},
        ParkingCase{"InvalidObjectSkipped", {vehicle(0, 0, 80, 80, 2, false), vehicle(5, 5, 85, 85, 5)}, 1, {{5, 5, 80, 80, 0}}},
        ParkingCase{"FirstTenOfTwelve", twelve(), 10, {{0, 0, 55, 55, 0}, {60, 0, 55, 55, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a detector no time line appears, unlike NoObjectStillTimed, where a loaded detector
// finds nothing.
TEST(ParkingLogic, NoDetectorGivesZeroWithoutTimeLine) {
    Harness h;
    Blocks blocks(kMaxParkingRecords, 10);
    cv::Mat frame = h.frame;
    EXPECT_EQ(h.module->detect_parking_lot(frame, 3, blocks.pointers()), 0);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(blocks.untouched(0));
    EXPECT_EQ(h.diag.str(), "");
}

// ---- updatecam and initcam ----

TEST(UpdatecamLogic, FailedModelGivesMinusOneKeepsTheOthersAndIsRetried) {
    Harness h;
    h.factory->parking_failure = "cannot read /m/parking_lot.onnx";
    EXPECT_EQ(h.module->updatecam(5, true, false, false, true, "/m/"), -1);
    EXPECT_EQ(ipt::lines_of(h.diag.str()),
              (std::vector<std::string>{"model path /m/objects", "model path /m/parking",
                                        "error updatecam cannot read /m/parking_lot.onnx"}));
    // Objects are loaded before parking, and the later failure does not undo the earlier success.
    EXPECT_TRUE(h.module->object_detector_loaded(5));
    EXPECT_FALSE(h.module->parking_detector_loaded(5));

    h.factory->parking_failure.clear();
    h.diag.str("");
    EXPECT_EQ(h.module->updatecam(5, true, false, false, true, "/m/"), 1);
    EXPECT_EQ(h.factory->object_makes, 1) << "a loaded model is not made again";
    // The failed attempt counts as well, hence two.
    EXPECT_EQ(h.factory->parking_makes, 2);
    EXPECT_EQ(ipt::lines_of(h.diag.str()), std::vector<std::string>{"model path /m/parking"});
    EXPECT_TRUE(h.module->parking_detector_loaded(5));
}

// The second call has nothing to load, so it succeeds although the folder is null.
TEST(UpdatecamLogic, FalseFlagsNeverUnload) {
    Harness h;
    ASSERT_EQ(h.module->updatecam(6, true, false, false, true, "/m/"), 1);
    EXPECT_EQ(h.module->updatecam(6, false, false, false, false, nullptr), 1);
    EXPECT_TRUE(h.module->object_detector_loaded(6));
    EXPECT_TRUE(h.module->parking_detector_loaded(6));
}

// An empty and a null folder fail alike, before the factory is asked for a model. diag is not
// cleared in between, so both error lines are counted together.
TEST(UpdatecamLogic, NoFolderForAModelFails) {
    Harness h;
    EXPECT_EQ(h.module->updatecam(7, true, false, false, false, ""), -1);
    EXPECT_EQ(h.module->updatecam(7, false, false, false, true, nullptr), -1);
    EXPECT_EQ(h.factory->object_makes + h.factory->parking_makes, 0);
    EXPECT_EQ(ipt::count_lines_starting(h.diag.str(), "error updatecam no model folder"), 2);
}

// The second updatecam finds the model loaded and changes only the tracking. Class 1 with id 1
// gives 100000001; without tracking the same int is overwritten with 0.
TEST(UpdatecamLogic, TrackingFollowsTheLastCall) {
    Harness h;
    h.factory->objects->boxes = {ipt::make_box(1, 1, 1, 1, 1, 0.5f)};
    Blocks blocks(kMaxObjectRecords, 7);
    ASSERT_EQ(h.module->updatecam(8, true, true, false, false, "/m/"), 1);
    cv::Mat f1 = h.frame;
    h.module->detect(f1, 8, blocks.pointers());
    EXPECT_EQ(blocks.block(0)[6], 100000001);
    ASSERT_EQ(h.module->updatecam(8, true, false, false, false, "/m/"), 1);
    cv::Mat f2 = h.frame;
    h.module->detect(f2, 8, blocks.pointers());
    EXPECT_EQ(blocks.block(0)[6], 0);
}

// Disabling twice succeeds both times, and enabling does not bring the detector back: only
// updatecam does, with a second make.
TEST(InitcamLogic, DisableUnloadsTheObjectDetectorOnly) {
    Harness h;
    ASSERT_EQ(h.module->updatecam(9, true, false, false, true, "/m/"), 1);
    EXPECT_EQ(h.module->initcam(9, false), 1);
    EXPECT_EQ(h.module->initcam(9, false), 1);
    EXPECT_FALSE(h.module->object_detector_loaded(9));
    EXPECT_TRUE(h.module->parking_detector_loaded(9));
    EXPECT_EQ(h.module->initcam(9, true), 1);
    EXPECT_FALSE(h.module->object_detector_loaded(9)) << "enable loads nothing";
    ASSERT_EQ(h.module->updatecam(9, true, false, false, false, "/m/"), 1);
    EXPECT_TRUE(h.module->object_detector_loaded(9));
    EXPECT_EQ(h.factory->object_makes, 2);
}

// ---- two cameras, one loading while one detects ----

// Camera 1's detection is held inside its network while camera 2 loads and camera 1's own
// detector is unloaded: the detection finishes on the detector it took, with camera 1's boxes.
TEST(ModuleConcurrency, DetectionKeepsItsDetectorWhileAnotherCameraLoadsAndItsOwnIsUnloaded) {
    Harness h;
    h.factory->objects->boxes = {ipt::make_box(11, 12, 13, 14, 2, 0.5f)};
    ASSERT_EQ(h.module->updatecam(1, true, false, false, false, "/m/"), 1);
    auto camera1 = h.factory->objects;
    h.factory->objects = std::make_shared<ipt::ScriptedObjects>();  // camera 2's detector
    h.factory->objects->boxes = {ipt::make_box(21, 22, 23, 24, 0, 0.9f), ipt::make_box(1, 1, 1, 1, 0, 0.9f)};

    std::mutex m;
    std::condition_variable cv;
    bool inside = false, loaded = false;
    // Runs on the detection thread, inside the detector. wait gives up the mutex while it sleeps,
    // which lets the main thread take it and later set loaded.
    camera1->during = [&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return loaded; });
    };
    Blocks blocks1(kMaxObjectRecords, 7);
    int32_t result1 = -1;
    std::thread detection([&] {
        cv::Mat frame = h.frame;
        result1 = h.module->detect(frame, 1, blocks1.pointers());
    });
    {
        // Loading starts only once the detection is known to hold its detector; otherwise the
        // unload could come first and detect would return 0.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inside; });
    }
    // Both calls must return while the detection is still blocked, so a module lock held across
    // detect would hang the test here. EXPECT rather than ASSERT matters: an early return would
    // destroy a joinable thread and end the program.
    EXPECT_EQ(h.module->updatecam(2, true, false, false, false, "/m/"), 1);
    EXPECT_EQ(h.module->initcam(1, false), 1);
    {
        // Changed under the mutex so that the waiting thread cannot miss it between testing loaded
        // and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        loaded = true;
    }
    cv.notify_all();
    detection.join();

    EXPECT_EQ(result1, 1);
    EXPECT_EQ(std::vector<int32_t>(blocks1.block(0), blocks1.block(0) + 7), (std::vector<int32_t>{11, 12, 13, 14, 500, 2, 0}));
    Blocks blocks2(kMaxObjectRecords, 7);
    cv::Mat frame = h.frame;
    EXPECT_EQ(h.module->detect(frame, 2, blocks2.pointers()), 2);
    EXPECT_EQ(blocks2.block(0)[0], 21);
    cv::Mat again = h.frame;
    EXPECT_EQ(h.module->detect(again, 1, blocks1.pointers()), 0) << "camera 1 was unloaded";
}

}  // namespace
