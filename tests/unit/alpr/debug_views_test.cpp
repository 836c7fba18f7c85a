// The debug views: which cameras get windows, what the windows show, and the debug events.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/RecordingWindowSink.h"
#include "alpr_test_support.h"

using namespace alpr_test;

namespace {

// Sends the debug windows to a recording sink and turns the debug option on. The list of camera
// ids is left to the individual test, since that string decides which windows and events appear.
class DebugViews : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        SetDebugWindowSink(&sink);
        GlobalProvider::DebugCamera.store(true);
    }
    // The sink is a member of the fixture, so it has to be unregistered before the fixture is
    // destroyed. The id list is global and would otherwise carry over into the next test.
    void TearDown() override {
        SetDebugWindowSink(nullptr);
        GlobalProvider::DebugCameraIds = "";
        CoreFixture::TearDown();
    }
    // Returns the texts of the debug log events in the order they were recorded. It also checks
    // that the second payload and both values of such an event are unused, so a test that compares
    // texts checks the event's shape too.
    std::vector<std::string> debugTexts() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.events_of(LOG_D)) {
            out.push_back(*e.data1.get<std::string>());
            EXPECT_TRUE(e.data2.empty());
            EXPECT_EQ(e.value1, 0);
            EXPECT_EQ(e.value2, 0);
        }
        return out;
    }
    RecordingSink sink;
};

// One row of the table: the id string, the exact set of windows it should open, and whether the
// per-frame "Simple detect" events are expected as well.
struct IdsCase {
    const char* name;
    const char* ids;
    std::set<std::string> windows;
    bool simpleEvents;
};

class DebugIds : public DebugViews, public ::testing::WithParamInterface<IdsCase> {};

TEST_P(DebugIds, ChooseTheWindowsAndTheDetectionEvents) {
    GlobalProvider::DebugCameraIds = GetParam().ids;
    const Reading plate{"29A12345", 0.85f, 100, 100, 80, 20, ""};
    for (int tag = 1; tag <= 3; ++tag) reader.script(tag, {plate});
    const int cameras[2] = {3, 12};
    for (int i = 0; i < 2; ++i) {
        ALPRCoreData* s = slot(i);
        s->cameraId = cameras[i];
        s->vaRectWidth = 800;
        s->vaRectHeight = 400;
        // Both slots run through the same batch, so a difference between cameras 3 and 12 can come
        // only from the id string.
        core->detect_local(Batch(i, 1, 2, 3), i);
    }
    EXPECT_EQ(sink.names(), GetParam().windows);
    // A batch reports its result once whatever the ids are. With "s" the frame reads are reported
    // too: 4 stands for the newest frame without masks and 2 for an older one, so the order shows
    // the newest frame being read and its result reported before the two older frames.
    std::vector<std::string> expected = {"3: detect result 1"};
    if (GetParam().simpleEvents) expected = {"Simple detect 4", "3: detect result 1", "Simple detect 2", "Simple detect 2"};
    std::vector<std::string> both = expected;
    // The second camera repeats the series. Only the result text carries a camera id, so that is
    // the one text to rewrite.
    for (std::string t : expected) both.push_back(t == "3: detect result 1" ? "12: detect result 1" : t);
    EXPECT_EQ(debugTexts(), both);
}

// An id counts only between commas: ",3," opens windows and a bare "3" does not. The letter "s" is
// the reverse: it works as the whole string and not as ",s,".
INSTANTIATE_TEST_SUITE_P(
    Table, DebugIds,
    ::testing::Values(IdsCase{"bare_id", "3", {}, false},
                      IdsCase{"one_camera", ",3,", {"cam 3", "traces 3"}, false},
                      IdsCase{"two_cameras", ",3,12,", {"cam 3", "traces 3", "cam 12", "traces 12"}, false},
                      IdsCase{"detection_events", "s", {}, true},
                      IdsCase{"s_in_commas", ",s,", {}, false},
                      IdsCase{"empty", "", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The id list matches and the reader does find a plate, so the silence can come only from the
// option being off.
TEST_F(DebugViews, NothingAtAllWithoutTheDebugOption) {
    GlobalProvider::DebugCamera.store(false);
    GlobalProvider::DebugCameraIds = ",3,";
    reader.script(1, {{"29A12345", 0.85f, 100, 100, 80, 20, ""}});
    BindFirstSlot(3, 400);
    core->detect_local(Batch(0, 1, 2, 3), 0);
    EXPECT_TRUE(sink.shown().empty());
    EXPECT_TRUE(debugTexts().empty());
}

// Whether any pixel of region differs from the plain ground by more than a rounding.
bool Marked(const cv::Mat& image, cv::Rect region, cv::Scalar ground) {
    cv::Mat diff;
    // The region is cut to the image first, because taking a view outside a matrix throws.
    cv::absdiff(image(region & cv::Rect(0, 0, image.cols, image.rows)), ground, diff);
    double most = 0;
    // minMaxLoc accepts position-free searches over one channel, so the three channels are laid
    // out as one. The margin of 8 absorbs small differences left by scaling.
    cv::minMaxLoc(diff.reshape(1), nullptr, &most);
    return most > 8;
}

TEST_F(DebugViews, AReadingOfConfidencePointFourIsNeitherDrawnNorCounted) {
    GlobalProvider::DebugCameraIds = ",3,";
    ALPRCoreData* s = BindFirstSlot(3, 400);
    const cv::Scalar grey(90, 90, 90);
    // 2000 x 1000 is shown at 600 x 300, a factor of 0.3. Box A lands at (30, 30) and box B at
    // (360, 180), both 120 x 60; the regions checked below add 5 pixels on each side.
    MatData newest(cv::Mat(1000, 2000, CV_8UC3, grey));
    core->show_debug_result(MakeResults({{"A", 0.4f, 100, 100, 400, 200, ""}, {"B", 0.41f, 1200, 600, 400, 200, ""}}), s,
                            &newest);
    const auto* cam = sink.last("cam 3");
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->image.size(), cv::Size(600, 300));
    EXPECT_EQ(cam->waitMs, 5);
    EXPECT_FALSE(Marked(cam->image, {25, 25, 130, 70}, grey));
    EXPECT_TRUE(Marked(cam->image, {355, 175, 130, 70}, grey));
    // Two readings went in and one is counted: 0.4 itself is still too low, 0.41 is enough.
    EXPECT_EQ(debugTexts(), std::vector<std::string>{"3: detect result 1"});
    // Engine boxes are blue, the advanced detector's cyan.
    const cv::Vec3b edge = cam->image.at<cv::Vec3b>(180, 420);
    // Pixels are in blue, green, red order. Row 180, column 420 is the middle of box B's top edge,
    // so its blue must exceed its green; for cyan both must rise well above the ground's 90.
    EXPECT_GT(edge[0], edge[1]) << edge;
    s->useAdvancedDetectPlate.store(true);
    core->show_debug_result(MakeResults({{"B", 0.9f, 1200, 600, 400, 200, ""}}), s, &newest);
    const cv::Vec3b cyan = sink.last("cam 3")->image.at<cv::Vec3b>(180, 420);
    EXPECT_GT(cyan[1], 120) << cyan;
    EXPECT_GT(cyan[0], 120) << cyan;
}

TEST_F(DebugViews, TheFrameViewIsTheMaskedDownScaledFrameAtAThird) {
    GlobalProvider::DebugCameraIds = ",3,";
    ALPRCoreData* s = BindFirstSlot(3, 400);
    // The mask is given in pixels of the full frame. The view is 510 / 2000 = 0.255 of that size,
    // so the mask covers about 25 x 25 pixels of it, and the pixel at (5, 5) lies well inside.
    s->maskRects = {cv::Rect(0, 0, 100, 100)};
    s->maxWidth.store(1400);
    s->maxHeight.store(800);
    MatData frame(TaggedImage(2000, 1000, 40));
    core->show_debug_frame(&frame, s);
    const auto* cam = sink.last("cam 3");
    ASSERT_NE(cam, nullptr);
    // 2000 x 1000 is down-scaled by 0.85 to 1700 x 850, then to a third of that.
    EXPECT_EQ(cam->image.size(), cv::Size(510, 255));
    EXPECT_EQ(cam->image.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(TagOf(frame.image), 40);  // drawn on a copy
}

// Works on a slot with a black stored image, so a pixel that is not black must have been drawn.
// Readings are written straight into the tracks, without running a detection.
class Traces : public DebugViews {
protected:
    void SetUp() override {
        DebugViews::SetUp();
        GlobalProvider::DebugCameraIds = ",3,";
        // A traces view as large as the stored image, so its pixels are read back unscaled.
        s = BindFirstSlot(3, 1000);
        s->vaRectWidth = 2000;
        MatData m(cv::Mat(400, 800, CV_8UC3, cv::Scalar(0, 0, 0)));
        matIndex = core->push_detect_mat(&m)->matIndex;
    }
    // Appends a 40 x 20 reading, whose centre is therefore at x + 20, y + 10. A detectionIndex of
    // -1 means that it was not sent out; another value is the id of its request.
    void addReading(int track, int16_t x, int16_t y, int32_t detectionIndex) {
        AnalyzeResult& r = s->plateResults[track][s->plateResultCount[track]++];
        r.x = x;
        r.y = y;
        r.width = 40;
        r.height = 20;
        r.detectionIndex = detectionIndex;
    }
    ALPRCoreData* s = nullptr;
    int32_t matIndex = 0;
};

// The pixels tested are outer corners, which fixes the size of the marks as well as their place.
// Track 0's centre is (120, 110), so its 5 x 5 square ends at column 122, row 112. Pixels are
// addressed row first.
TEST_F(Traces, DrawEachTrackInItsColourAndMarkSentReadings) {
    addReading(0, 100, 100, -1);
    addReading(1, 400, 200, 7);
    core->show_traces(s, matIndex);
    const auto* view = sink.last("traces 3");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->image.size(), cv::Size(800, 400));
    EXPECT_EQ(view->waitMs, 1);
    // The 5 x 5 square at each reading's centre, in the track's colour.
    EXPECT_EQ(view->image.at<cv::Vec3b>(112, 122), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(view->image.at<cv::Vec3b>(212, 422), cv::Vec3b(0, 0, 255));
    // The sent reading's 20 x 20 square about its centre (420, 210); none about the other one.
    EXPECT_EQ(view->image.at<cv::Vec3b>(200, 410), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(view->image.at<cv::Vec3b>(219, 429), cv::Vec3b(0, 0, 255));
    // Row 100, column 110 is where the corner of a 20 x 20 square about the unsent reading would
    // be.
    EXPECT_EQ(view->image.at<cv::Vec3b>(100, 110), cv::Vec3b(0, 0, 0));
}

// The image was stored without a use, so a single removal frees it. The track still has a reading,
// yet no window may open without an image to draw on.
TEST_F(Traces, AnImageTheStoreHasDroppedShowsNothing) {
    addReading(0, 100, 100, -1);
    core->remove_detect_mat(matIndex);
    core->show_traces(s, matIndex);
    EXPECT_TRUE(sink.shown().empty());
}

struct SimpleCase {
    bool newest, masks;
    const char* text;
};

class SimpleDetect : public DebugViews, public ::testing::WithParamInterface<SimpleCase> {};

// The number in the text combines both flags: 1 and 2 are older frames with and without masks, 3
// and 4 the newest frame with and without them. No window opens, since "s" names no camera.
TEST_P(SimpleDetect, NamesTheFrameAndTheMasks) {
    GlobalProvider::DebugCameraIds = "s";
    ALPRCoreData* s = BindFirstSlot(3, 400);
    if (GetParam().masks) s->maskRects = {cv::Rect(0, 0, 10, 10)};
    MatData frame(TaggedImage(800, 400, 1));
    core->read_frame(&frame, s, GetParam().newest);
    EXPECT_EQ(debugTexts(), std::vector<std::string>{GetParam().text});
    EXPECT_TRUE(sink.shown().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SimpleDetect,
                         ::testing::Values(SimpleCase{false, true, "Simple detect 1"},
                                           SimpleCase{false, false, "Simple detect 2"},
                                           SimpleCase{true, true, "Simple detect 3"},
                                           SimpleCase{true, false, "Simple detect 4"}));

}  // namespace
