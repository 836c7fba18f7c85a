// The overlay drawn into the live picture, on black images of known size: boxes with their labels,
// polygons and counting lines in the colours of their state. Expected texts are drawn with the same
// OpenCV calls, so comparisons are exact.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "AnalyticsTestSupport.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

namespace {

// Draws boxes and shapes onto black images and checks the result by single pixels or by comparing
// a region with a label drawn here. Most tests need no thread: the helpers fill the detection
// results, tracks and areas of a DetectResultCameraData by hand, then draw_boxs or draw_va_shapes
// is called on a frame. The counts kept beside the vectors must agree with them, which the helpers
// see to. The last test takes the live path instead, pushing frames through the API while the
// scripted module detects. Colours are in OpenCV's blue, green, red order.
const cv::Vec3b kBlack(0, 0, 0), kBlue(255, 0, 0), kCyan(255, 255, 0), kRed(0, 0, 255), kGreen(0, 255, 0),
    kYellow(0, 255, 255), kPolygonOff(13, 90, 192), kLineOff(192, 90, 13);

class Drawing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(at::LoadScripted(api), nullptr) << api.last_load_error();
        cam.make_buffers();
    }

    // One result of class c with a track of identity trackId (none for 0).
    void result(int x, int y, int w, int h, int c, int32_t trackId, bool visible = true) {
        // The count before the push is the new result's index, so result 0 takes track slot 0 and
        // result 1 slot 1. The result keeps a pointer to its slot, so track_results must not be
        // moved before the drawing is done.
        YoloDetectResult r = at::Box(x, y, w, h, c);
        r.track_id = trackId;
        r.detection_visible = visible;
        if (trackId) {
            TrackResult& t = cam.track_results[cam.detection_count];
            t.reset();
            t.track_id = trackId;
            t.track_class = static_cast<int8_t>(c);
            r.track_result = &t;
        }
        cam.detection_results.push_back(r);
        cam.detection_count = int(cam.detection_results.size());
    }

    // The label as drawn: grey background and near-black text, on black.
    static cv::Mat label(const std::string& text, int x, int y, cv::Size size) {
        // x and y are the top left corner of the box. For a box at (100, 100) the background runs
        // from (99, 76) to (100 + w, 100) and the text stands on row 94.
        cv::Mat m(size, CV_8UC3, cv::Scalar::all(0));
        // The width is measured with thickness 1 although the text is drawn with 2. The
        // background's right end depends on this value, so changing it breaks the exact
        // comparisons.
        const int w = cv::getTextSize(text, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, 1, nullptr).width;
        // The corners are clamped to the picture: for a box at (0, 10), -1 and -14 both become 0.
        cv::rectangle(m, cv::Point(std::max(x - 1, 0), std::max(y - 24, 0)), cv::Point(std::min(x + w, m.cols - 1), std::min(y, m.rows - 1)),
                      cv::Scalar(200, 200, 200), cv::FILLED, cv::LINE_8);
        cv::putText(m, text, cv::Point(x, y - 6), cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, cv::Scalar(30, 30, 30), 2, cv::LINE_8);
        return m;
    }

    static bool Same(const cv::Mat& a, const cv::Mat& b, const cv::Rect& roi) {
        // Comparing two colour images gives a three channel mask that is nonzero where they
        // differ. countNonZero accepts a single channel, hence the reshape. The region must lie
        // inside both images.
        return cv::countNonZero(cv::Mat(a(roi) != b(roi)).reshape(1)) == 0;
    }

    ImageProcessing_API api;
    // A free-standing camera object, not the one the API keeps for a number. It is declared after
    // api, whose address it gets, and so is destroyed before it.
    DetectResultCameraData cam{&api};
    cv::Mat frame = cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0));
};

struct LabelCase {
    const char* name;
    int classId;
    int32_t trackId;
    const char* label;  // "" when nothing is drawn
};
std::ostream& operator<<(std::ostream& os, const LabelCase& c) { return os << c.name; }
// Drawing is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class BoxLabels : public Drawing, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(BoxLabels, ClassNameAndTheTrackersNumber) {
    const LabelCase& c = GetParam();
    result(100, 100, 60, 40, c.classId, c.trackId);
    // The return value tells whether anything was drawn, so a row with an empty label expects
    // false.
    EXPECT_EQ(cam.draw_boxs(frame), *c.label != '\0');
    if (!*c.label) {
        EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0) << "nothing drawn";
        return;
    }
    // at() takes the row first. The box covers columns 100 to 160 and rows 100 to 140, so row 120
    // is half its height and column 129 lies beside its centre at 130.
    EXPECT_EQ(frame.at<cv::Vec3b>(120, 100), kBlue) << "left edge";
    EXPECT_EQ(frame.at<cv::Vec3b>(120, 129), kBlue) << "centre mark";
    EXPECT_EQ(frame.at<cv::Vec3b>(110, 120), kBlack) << "inside the box";
    // Only rows 0 to 99 are compared, because the label's background reaches row 100, where the
    // box's own outline begins.
    EXPECT_TRUE(Same(frame, label(c.label, 100, 100, frame.size()), cv::Rect(0, 0, 320, 100)));
}

// In the tracked rows the identity is the class times 100000000 plus a number: 200000017 is class
// 2 with 17, which gives "car(17)". Class 4 expects no drawing even with a track.
INSTANTIATE_TEST_SUITE_P(Cases, BoxLabels,
                         ::testing::Values(LabelCase{"Class4HasNoName", 4, 400000001, ""},
                                           LabelCase{"Class6HasNoName", 6, 0, ""},
                                           LabelCase{"TruckIsTheSixthName", 7, 0, "truck"},
                                           LabelCase{"TrackedCarShowsTheTrackersNumber", 2, 200000017, "car(17)"},
                                           LabelCase{"UntrackedCar", 2, 0, "car"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Drawing, InvisibleResultsAreNotDrawnButEveryUntrackedOneIs) {
    result(10, 50, 40, 40, 2, 200000001, false);
    EXPECT_FALSE(cam.draw_boxs(frame));
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);
    // Only the vector is emptied here. The next call of result sets the count from the vector's
    // new size, and the stale count is not used as a slot because the new results have no track.
    cam.detection_results.clear();
    result(10, 50, 40, 40, 2, 0);
    result(200, 50, 40, 40, 0, 0);
    cam.draw_boxs(frame);
    // Both boxes span rows 50 to 90, so row 70 crosses their left edges at columns 10 and 200.
    EXPECT_EQ(frame.at<cv::Vec3b>(70, 10), kBlue);
    EXPECT_EQ(frame.at<cv::Vec3b>(70, 200), kBlue);
}

struct EdgeCase {
    const char* name;
    uint8_t state;
    bool areas;
    cv::Vec3b edge;
};
std::ostream& operator<<(std::ostream& os, const EdgeCase& c) { return os << c.name; }
class BoxEdge : public Drawing, public ::testing::WithParamInterface<EdgeCase> {};

// The edge colour depends on the track's state in area 0. The state is written in every row, also
// in the one without areas, where the edge must stay blue although the slot says ENTRY_SIDE.
TEST_P(BoxEdge, CyanOnTheEntrySideOfTheFirstArea) {
    result(100, 100, 60, 40, 2, 200000001);
    cam.track_results[0].area_states[0] = GetParam().state;
    cam.area_count = GetParam().areas ? 1 : 0;
    // The vector gets as many elements as the count says, since both describe the same areas.
    cam.area_infos.resize(cam.area_count);
    cam.draw_boxs(frame);
    EXPECT_EQ(frame.at<cv::Vec3b>(120, 100), GetParam().edge);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoxEdge,
                         ::testing::Values(EdgeCase{"EntrySide", ENTRY_SIDE, true, kCyan},
                                           EdgeCase{"Crossed", CROSSED, true, kBlue},
                                           EdgeCase{"NoState", NO_STATE, true, kBlue},
                                           EdgeCase{"NoAreasNoStateToRead", ENTRY_SIDE, false, kBlue}),
                         [](const auto& i) { return std::string(i.param.name); });

// The label would begin 14 rows above the picture (10 - 24), so its background is cut at row 0 and
// just rows 0 to 9 are compared.
TEST_F(Drawing, LabelAtTheTopEdgeKeepsItsBackgroundInThePicture) {
    result(0, 10, 60, 40, 2, 0);
    cam.draw_boxs(frame);
    const int w = cv::getTextSize("car", cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, 1, nullptr).width;
    EXPECT_TRUE(Same(frame, label("car", 0, 10, frame.size()), cv::Rect(0, 0, 320, 10)));
    EXPECT_EQ(frame.at<cv::Vec3b>(9, w + 1), kBlack) << "the background ends at the label's width";
    // OpenCV's filled rectangle includes its corner, so with x = 0 column w is the last grey one
    // and w + 1 is black again.
    EXPECT_EQ(frame.at<cv::Vec3b>(9, w), cv::Vec3b(200, 200, 200));
}

// Areas drawn on a 1000 x 1000 frame: one percent is ten pixels.
class ShapeDrawing : public Drawing {
protected:
    // Fills the areas from shapes, with the same frame size as the picture below, and then sets
    // the count that goes with the vector.
    void areas(std::initializer_list<VAShapeRef> shapes) {
        for (const auto& s : shapes) {
            ImageProcessingAreaInfo a;
            a.fill(*s, 1000, 1000);
            cam.area_infos.push_back(a);
        }
        cam.area_count = static_cast<int16_t>(cam.area_infos.size());
    }
    cv::Mat big = cv::Mat(1000, 1000, CV_8UC3, cv::Scalar::all(0));
};

// The points become (100, 500), (500, 500) and (500, 900) in pixels. The two drawn edges are
// probed near their middles, and the missing third one at (300, 700), halfway between the last
// point and the first.
TEST_F(ShapeDrawing, PolygonOutlineStaysOpen) {
    auto p = at::Polygon({{10, 50}, {50, 50}, {50, 90}}, {at::ENTER});
    p->Name = "";
    areas({p, at::Polygon({{80, 80}}, {at::ENTER})});
    EXPECT_TRUE(cam.draw_va_shapes(big));
    EXPECT_EQ(big.at<cv::Vec3b>(500, 300), kRed);
    EXPECT_EQ(big.at<cv::Vec3b>(700, 500), kRed);
    EXPECT_EQ(big.at<cv::Vec3b>(700, 300), kBlack) << "middle of the closing edge";
    EXPECT_EQ(big.at<cv::Vec3b>(800, 800), kBlack) << "a single point draws nothing";
}

struct ColourCase {
    const char* name;
    bool line, behaviours, highlight, overlap;
    cv::Vec3b colour;
};
std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.name; }
class ShapeColours : public ShapeDrawing, public ::testing::WithParamInterface<ColourCase> {};

// The line and the polygon's first edge both run from (100, 500) to (900, 500), so the one probe
// at column 300 serves both kinds of shape.
TEST_P(ShapeColours, ColourOfTheState) {
    const ColourCase& c = GetParam();
    auto s = c.line ? at::Line({10, 50}, {90, 50}) : at::Polygon({{10, 50}, {90, 50}, {90, 90}}, {at::ENTER});
    // The behaviours become an empty list, not a null one.
    if (!c.behaviours) s->Behaviors = MakeList<BEHAVIOR_ENUM>();
    s->Name = "";
    areas({s});
    // These flags are set by hand after the area has been filled, so a colour can be checked
    // without moving any object through the area.
    cam.area_infos[0].area_highlight = c.highlight;
    cam.area_infos[0].area_overlap_highlight = c.overlap;
    cam.draw_va_shapes(big);
    EXPECT_EQ(big.at<cv::Vec3b>(500, 300), c.colour);
}

// The overlap flag is tried together with the highlight and wins over it: yellow instead of green.
// A highlighted line is yellow too, and shapes without behaviours have one colour for polygons and
// another for lines.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeColours,
                         ::testing::Values(ColourCase{"Polygon", false, true, false, false, kRed},
                                           ColourCase{"HighlightedPolygon", false, true, true, false, kGreen},
                                           ColourCase{"PolygonWithItsPlateHidden", false, true, true, true, kYellow},
                                           ColourCase{"PolygonWithoutBehaviours", false, false, false, false, kPolygonOff},
                                           ColourCase{"Line", true, true, false, false, kRed},
                                           ColourCase{"CrossedLine", true, true, true, false, kYellow},
                                           ColourCase{"LineWithoutBehaviours", true, false, false, false, kLineOff}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ShapeDrawing, ACrossingFlashesOnOneFrameAndTheCountSitsAtTheArrow) {
    auto l = at::Line({10, 50}, {90, 50});
    l->Name = "";
    // Arrow2 at 80 percent of the height puts the count at (500, 800), the point given to putText
    // below.
    l->Arrow1 = zt::Pt(50, 50);
    l->Arrow2 = zt::Pt(50, 80);
    areas({l});
    cam.area_infos[0].area_highlight = true;
    cam.area_infos[0].crossing_count = 3;
    cam.draw_va_shapes(big);
    EXPECT_EQ(big.at<cv::Vec3b>(500, 300), kYellow);
    // Drawing the line uses up its highlight, so the flag set above is already false after one
    // frame.
    EXPECT_FALSE(cam.area_infos[0].area_highlight);
    cv::Mat count(1000, 1000, CV_8UC3, cv::Scalar::all(0));
    cv::putText(count, "Count: 3", cv::Point(500, 800), cv::FONT_HERSHEY_SIMPLEX, 1.1, cv::Scalar(255, 255, 0), 2, cv::LINE_8);
    // Right of the arrow's tip the text is all there is.
    EXPECT_TRUE(Same(big, count, cv::Rect(530, 760, 200, 60)));
    // The picture is blanked so that the second drawing is judged on its own.
    big.setTo(cv::Scalar::all(0));
    cam.draw_va_shapes(big);
    EXPECT_EQ(big.at<cv::Vec3b>(500, 300), kRed) << "the next frame";
}

TEST_F(ShapeDrawing, RectanglesAreNeverDrawn) {
    areas({at::Rectangle(10, 10, 50, 50, {at::ENTER})});
    EXPECT_FALSE(cam.draw_va_shapes(big));
    EXPECT_EQ(cv::countNonZero(big.reshape(1)), 0);
}

// One box from the module, then every call takes 2 s: the box shows on frames within 300 ms of its
// detection and on none after.
TEST(DrawingLive, BoxesVanishWhenDetectionStops) {
    ImageProcessing_API api;
    auto* control = at::LoadScripted(api);
    ASSERT_NE(control, nullptr);
    control->script[7] = {{at::Raw(100, 100, 60, 40, 900, 2, 0)}};
    // The sizes match the frames pushed below. The area is a rectangle, which is not drawn, so a
    // blue pixel can come from the box alone.
    ASSERT_TRUE(api.set_camera_area_info(at::Shapes({at::Rectangle(0, 0, 100, 100, {at::PASSING})}), 7, 320, 240, 0));
    DetectResultCameraData& cam = *api.camera_data(7);
    const cv::Mat black(240, 320, CV_8UC3, cv::Scalar::all(0));
    // Frames are pushed inside the condition because the detection thread starts from push_detect;
    // waiting without them would time out.
    ASSERT_TRUE(zt::WaitUntil([&] {
        api.push_detect(black.clone(), 7);
        return cam.detection_thread_running.load();
    }, 5000));
    // A tick other than 0 shows that the first detection has finished.
    ASSERT_TRUE(zt::WaitUntil([&] {
        api.push_detect(black.clone(), 7);
        return cam.last_detection_tick.load() != 0;
    }, 5000));
    // Slowed down after the first detection, so that the loop below, at least 600 ms long, passes
    // the 300 ms limit before new results arrive.
    control->detect_sleep_ms = 2000;
    int withBox = 0, late = 0;
    for (int i = 0; i < 60; ++i) {
        cv::Mat f = black.clone();
        // The ticks enclose the push, so each check applies when the whole push fell on one side
        // of the limit. With a detection at 1000, a push from 1295 to 1305 is judged by neither.
        const uint64_t before = platform::GetTickCount64();
        const bool drew = api.push_detect(f, 7);
        const uint64_t after = platform::GetTickCount64();
        const uint64_t detected = cam.last_detection_tick.load();
        const bool box = f.at<cv::Vec3b>(120, 100) == kBlue;
        EXPECT_EQ(drew, box);
        if (after - detected < 300) EXPECT_TRUE(box) << "frame " << i;
        if (before - detected >= 300) {
            EXPECT_FALSE(box) << "frame " << i;
            ++late;
        }
        withBox += box;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The checks in the loop are conditional. These two make sure that frames on both sides of the
    // limit were really seen.
    EXPECT_GT(withBox, 0);
    EXPECT_GT(late, 0);
    api.clear_camera_area_info(7);
}

}  // namespace
