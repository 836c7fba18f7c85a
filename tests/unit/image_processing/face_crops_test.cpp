// detect_face with scripted face detectors: the crops cut around faces and their edge rules, the
// texts and images written into the caller's buffers (and never past them), the face serials,
// and tracking through views of one frame with the module's own tracker.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "DetectorModule.h"
#include "FaceCrops.h"
#include "ModuleTestSupport.h"
#include "ScriptedBackends.h"

namespace {

using namespace zelmor_image_processing;
using ipt::FaceOutputs;
using ipt::make_face;

// A module with camera 7 set up on scripted backends. The members are destroyed in reverse order,
// so diag, which the module is given to write to, outlives it.
struct Harness {
    explicit Harness(bool kalman = false) {
        auto f = std::make_unique<ipt::ScriptedFactory>();
        f->kalman_trackers = kalman;
        // The raw pointer has to be taken before the move, which leaves f empty; through it the
        // tests script the backends and read what they were given.
        factory = f.get();
        module = std::make_unique<DetectorModule>(std::move(f), diag);
        // An ASSERT cannot be used in a constructor because it returns from the function, so a
        // failed setup is recorded here and the test runs on.
        EXPECT_EQ(module->updatecam(7, false, false, true, false, "/models/"), 1);
    }
    // Passing the Mat by value copies its header, not its pixels, so a view still knows its place
    // in the whole frame. Its defaults of 1 keep the minimum size out of the way.
    int32_t detect(cv::Mat view, FaceOutputs& out, bool tracking, int32_t min_w = 1, int32_t min_h = 1) {
        return module->detect_face(view, 7, min_w, min_h, tracking, out.image_ptrs.data(), out.text_ptrs.data(), out.ids.data());
    }
    ipt::ScriptedFactory* factory;
    std::ostringstream diag;
    std::unique_ptr<DetectorModule> module;
};

// Smooth but detailed, so that a crop taken one pixel off shows.
cv::Mat textured(cv::Size size) {
    cv::Mat m(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // v stays within 18 to 238, and the other two channels within 22 to 248 and 8 to 232,
            // so saturation never flattens the pattern.
            const double v = 128 + 110 * std::sin(x / 4.0) * std::cos(y / 5.0);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(v), cv::saturate_cast<uchar>(v + 10 - x % 7),
                                              cv::saturate_cast<uchar>(v - 10 + y % 5));
        }
    return m;
}

// The coordinates stay valid, so the flag alone can be the reason for leaving the face out.
FaceBox invalid(FaceBox f) {
    f.flag = false;
    return f;
}

std::string crop_name(const CropBox& c) {
    std::ostringstream os;
    os << c.x << "," << c.y << " " << c.width << "x" << c.height;
    return os.str();
}

// ---- the crops ----

struct CropCase {
    const char* name;
    std::vector<FaceBox> faces;
    std::vector<CropBox> crops;      // those written, in order
    std::vector<std::string> texts;  // when given, their landmark texts
    int32_t min_width = 1, min_height = 1;
    cv::Size image{640, 480};
};
std::ostream& operator<<(std::ostream& os, const CropCase& c) { return os << c.name; }

// Faces of 30x50, 60 apart. The tenth ends at x 600 and its crop would end at 620, inside a 640
// wide image, so the limit of nine and not the edge leaves it out.
std::vector<FaceBox> row_of_faces(int n) {
    std::vector<FaceBox> v;
    for (int i = 0; i < n; ++i) v.push_back(make_face(30.0f + 60 * i, 30, 60.0f + 60 * i, 80));
    return v;
}
std::vector<CropBox> row_of_crops(int n) {
    std::vector<CropBox> v;
    for (int i = 0; i < n; ++i) v.push_back({unsigned(10 + 60 * i), 10, 70, 100});
    return v;
}

class FaceCrops : public ::testing::TestWithParam<CropCase> {};

// Runs one call without tracking and compares each output slot with the matching part of the
// frame.
TEST_P(FaceCrops, WritesTheCropsTextsAndIds) {
    const CropCase& c = GetParam();
    Harness h;
    h.factory->faces->faces = c.faces;
    const cv::Mat frame = textured(c.image);
    FaceOutputs out;
    const int32_t n = h.detect(frame, out, false, c.min_width, c.min_height);
    // The scripted detector records the arguments of its last call, which pins the thresholds the
    // module passes on.
    EXPECT_FLOAT_EQ(h.factory->faces->score, 0.6f);
    EXPECT_FLOAT_EQ(h.factory->faces->iou, 0.45f);
    EXPECT_EQ(h.factory->faces->top_k, 400u);
    // Must stop the test on a mismatch, since the loop below indexes crops up to n.
    ASSERT_EQ(n, int32_t(c.crops.size()));
    for (int i = 0; i < n; ++i) {
        const CropBox& crop = c.crops[i];
        SCOPED_TRACE("face " + std::to_string(i) + " crop " + crop_name(crop));
        const cv::Mat image = out.image(i);
        // The sizes have to agree before the norm is taken, as cv::norm throws on matrices of
        // different size.
        ASSERT_EQ(image.size(), cv::Size(int(crop.width), int(crop.height)));
        const cv::Mat original = frame(cv::Rect(int(crop.x), int(crop.y), int(crop.width), int(crop.height)));
        // The sum of absolute differences is divided by the number of channel values, so 3.0 is a
        // mean error per value; it leaves room for small changes from encoding.
        EXPECT_LT(cv::norm(image, original, cv::NORM_L1) / double(original.total() * 3), 3.0) << "the crop's own pixels";
        const std::string size = "_" + std::to_string(crop.width) + "-" + std::to_string(crop.height);
        EXPECT_TRUE(out.text(i).ends_with(size)) << out.text(i);
        if (!c.texts.empty()) EXPECT_EQ(out.text(i), c.texts[i]);
        EXPECT_EQ(out.ids[i], 0) << "no tracking";
    }
    EXPECT_TRUE(out.untouched_from(n));
    EXPECT_TRUE(out.guards_intact());
}

// The crop is shortened by 5 pixels at a time until it ends before the edge: from x 580 a width of
// 70 ends at 650, then 645, 640 and, at width 55, 635. Landmarks lose the crop's origin and their
// fraction: 59.9 - 10 becomes 49. The minimum applies to the crop, not the face: an 80x100 face
// passes 100x130 with its 120x150 crop, while a 70x70 face gives 110x120 and fails on height
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceCrops,
    ::testing::Values(
        CropCase{"MarginsCutAtTheLeftAndTopEdges", {make_face(10, 30, 60, 100)}, {{0, 10, 90, 120}}},
        CropCase{"ShortenedThreeTimesAtTheRightEdge", {make_face(600, 100, 630, 150)}, {{580, 80, 55, 100}}},
        CropCase{"ShortenedThreeTimesAtTheBottomEdge", {make_face(100, 400, 150, 460)}, {{80, 380, 90, 95}}},
        // Five shortenings still reach the edge: the crop is kept at first and left out when written.
        CropCase{"PastTheRightEdgeLeftOut", {make_face(600, 100, 660, 150), make_face(100, 100, 150, 150)}, {{80, 80, 90, 100}}},
        CropCase{"TenFacesGiveNine", row_of_faces(10), row_of_crops(9)},
        CropCase{"DetectorOrderKept", {make_face(400, 100, 450, 150), make_face(100, 100, 150, 150)},
                 {{380, 80, 90, 100}, {80, 80, 90, 100}}},
        CropCase{"LandmarksRelativeToTheCrop",
                 {make_face(10, 30, 90, 140, {{35.7f, 60.2f}, {80.1f, 59.9f}, {57.5f, 85.0f}})},
                 {{0, 10, 120, 160}},
                 {"35-50-80-49-57-75_120-160"}},
        CropCase{"SmallerThanTheMinimumLeftOut",
                 {make_face(10, 30, 60, 100), make_face(200, 100, 280, 200), make_face(300, 100, 370, 170)},
                 {{180, 80, 120, 150}},
                 {},
                 100,
                 130},
        CropCase{"InvalidFacesLeftOut",
                 {invalid(make_face(100, 100, 150, 150)), make_face(100, 100, 100, 150), make_face(100, 150, 150, 100),
                  make_face(-1, 100, 150, 150), make_face(100, -0.5f, 150, 150), make_face(300, 100, 350, 150)},
                 {{280, 80, 90, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaceCrops, NoFaceWritesNothing) {
    Harness h;
    FaceOutputs out;
    cv::Mat frame = textured({320, 240});
    EXPECT_EQ(h.detect(frame, out, true), 0);
    EXPECT_TRUE(out.untouched_from(0));
    EXPECT_EQ(h.factory->trackers[1]->calls, 0) << "the face tracker is not asked without faces";
}

// ---- outputs that would not fit ----

struct FitCase {
    const char* name;
    FaceBox face;  // next to an ordinary face at (40, 40)
};
std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

class FaceOutputFit : public ::testing::TestWithParam<FitCase> {};

// The face that does not fit is given first, so the ordinary one arriving in slot 0 shows that a
// face left out uses up no slot.
TEST_P(FaceOutputFit, FaceLeftOutWithALineAndNothingWrittenPastTheBuffers) {
    Harness h;
    h.factory->faces->faces = {GetParam().face, make_face(40, 40, 90, 90)};
    // Noise does not compress: the large crop's text needs far more than 500,000 bytes.
    cv::Mat frame(1000, 1200, CV_8UC3);
    // The upper bound of randu is exclusive, so 256 gives the full range of a byte.
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    FaceOutputs out;
    // Drops whatever the setup wrote, so that the line found below comes from this call.
    h.diag.str("");
    ASSERT_EQ(h.detect(frame, out, false), 1);
    EXPECT_EQ(out.image(0).size(), cv::Size(90, 100)) << "the ordinary face comes first";
    EXPECT_NE(h.diag.str().find("does not fit"), std::string::npos) << h.diag.str();
    EXPECT_TRUE(out.untouched_from(1));
    EXPECT_TRUE(out.guards_intact());
}

// Both crops lie inside the 1200x1000 frame, so the edge rules play no part. The first is 1080x890
// of noise; the second is only 140x150, but its six landmark numbers have nine digits and a minus
// sign each.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceOutputFit,
    ::testing::Values(FitCase{"ImageText", make_face(60, 60, 1100, 900)},
                      FitCase{"LandmarkText", make_face(300, 300, 400, 400, {{-1.0e8f, -1.0e8f}, {-1.0e8f, -1.0e8f}, {-1.0e8f, -1.0e8f}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- serials and the tracker ----

TEST(FaceTracking, TrackerGetsTheCropsInFrameCoordinatesAndItsAnswerDecides) {
    Harness h;
    // Starting at the last serial makes the wrap fall between the two faces of the first call.
    h.module->set_face_serial(kLastFaceSerial);
    h.factory->faces->faces = {make_face(100, 100, 150, 150), make_face(300, 100, 350, 150)};
    ipt::ScriptedTracker* tracker = h.factory->trackers[1];  // the second of the record: faces
    std::vector<ObjectBox> given;
    tracker->answer = [&](std::vector<ObjectBox> boxes) {
        given = boxes;
        ObjectBox stray = boxes[0];
        stray.frames_counter = 4242;  // no crop of this call: left out
        boxes[1].track_id = 7;
        boxes[0].track_id = 9;
        // Returned in reverse with the stray in between: the outputs must follow the tracker's
        // order, so slot 0 gets the second face with id 7 and slot 1 the first with id 9.
        return std::vector<ObjectBox>{boxes[1], stray, boxes[0]};
    };
    const cv::Mat whole = textured({1000, 700});
    FaceOutputs out;
    ASSERT_EQ(h.detect(whole(cv::Rect(200, 150, 640, 480)), out, true), 2);
    ASSERT_EQ(given.size(), 2u);
    const unsigned serials[] = {unsigned(kLastFaceSerial), 0u};  // the counter starts again at 0
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(given[i].x, (i == 0 ? 80u : 280u) + 200u) << "the view's offset added";
        EXPECT_EQ(given[i].y, 80u + 150u);
        EXPECT_EQ(given[i].w, 90u);
        EXPECT_EQ(given[i].h, 100u);
        EXPECT_FLOAT_EQ(given[i].prob, 0.97f);
        EXPECT_EQ(given[i].obj_id, 0u);
        EXPECT_EQ(given[i].track_id, 0u);
        EXPECT_EQ(given[i].frames_counter, serials[i]);
    }
    EXPECT_EQ(tracker->last_view, cv::Rect(200, 150, 640, 480));
    EXPECT_EQ(out.ids[0], 7);
    EXPECT_TRUE(out.text(0).ends_with("_90-100"));
    EXPECT_EQ(out.ids[1], 9);
    // Crops and texts stay in the view's coordinates.
    EXPECT_LT(cv::norm(out.image(0), whole(cv::Rect(200 + 280, 150 + 80, 90, 100)), cv::NORM_L1) / (90.0 * 100 * 3), 3.0);

    // The scripted answer is still in place and refills given; the serials go on from the 0 used
    // last, and the offset of the earlier view must not linger.
    ASSERT_EQ(h.detect(whole, out, true), 2);
    EXPECT_EQ(given[0].frames_counter, 1u);
    EXPECT_EQ(given[1].frames_counter, 2u);
    EXPECT_EQ(tracker->last_view, cv::Rect(0, 0, 1000, 700)) << "an image that is no view has offset 0";
}

// Two cameras draw on one serial counter at the same time: 2 threads of 50 calls with 3 faces each
// take 300 serials.
TEST(FaceTracking, SerialsAreUniqueAcrossCamerasOnTwoThreads) {
    Harness h;
    ASSERT_EQ(h.module->updatecam(8, false, false, true, false, "/models/"), 1);
    h.factory->faces->faces = row_of_faces(3);
    std::vector<unsigned> seen[2];
    // Trackers 1 and 3 are the face trackers of cameras 7 and 8. Each fills its own vector from
    // one thread, so seen needs no lock.
    for (int t = 0; t < 2; ++t) h.factory->trackers[t == 0 ? 1 : 3]->answer = [&seen, t](std::vector<ObjectBox> b) {
        for (const ObjectBox& x : b) seen[t].push_back(x.frames_counter);
        return b;
    };
    const cv::Mat frame = textured({640, 480});
    auto run = [&](int32_t cam) {
        // Each thread has its own output buffers; the frame's pixels are shared between both.
        FaceOutputs out;
        for (int i = 0; i < 50; ++i) {
            cv::Mat view = frame;
            h.module->detect_face(view, cam, 1, 1, true, out.image_ptrs.data(), out.text_ptrs.data(), out.ids.data());
        }
    };
    std::thread a(run, 7), b(run, 8);
    // Both threads must have ended before their vectors are read.
    a.join();
    b.join();
    std::vector<unsigned> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 300u);
    // Once sorted, the serials must be exactly 0 to 299, so a duplicate and a gap both show up.
    for (unsigned i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

// One camera's face tracker over several rectangles of each frame, each passed as a view: five
// passes over the rectangles, with the faces (frame coordinates) the detector finds in each.
struct ViewCase {
    const char* name;
    cv::Size frame;
    std::vector<cv::Rect> rects;
    std::vector<cv::Rect> faces;
    std::vector<std::vector<int32_t>> ids;  // per rectangle, from the second pass on
};
std::ostream& operator<<(std::ostream& os, const ViewCase& c) { return os << c.name; }

class TrackingThroughViews : public ::testing::TestWithParam<ViewCase> {};

// The same module and tracker serve all passes, so an id can only hold if the track survives the
// calls made for the other rectangles.
TEST_P(TrackingThroughViews, IdsStayWithTheirFaces) {
    const ViewCase& c = GetParam();
    Harness h(true);
    // Plays the detector: it works out where the view lies in the frame and returns the faces
    // there in the view's own coordinates.
    h.factory->faces->answer = [&](const cv::Mat& view) {
        cv::Size whole;
        cv::Point at;
        view.locateROI(whole, at);
        std::vector<FaceBox> found;
        // The intersection equals the face only when the face lies wholly inside the view, so one
        // cut by the border is not found.
        for (const cv::Rect& f : c.faces)
            if ((f & cv::Rect(at, view.size())) == f)
                found.push_back(make_face(float(f.x - at.x), float(f.y - at.y), float(f.br().x - at.x), float(f.br().y - at.y)));
        return found;
    };
    const cv::Mat frame = textured(c.frame);
    for (int pass = 0; pass < 5; ++pass) {
        for (std::size_t r = 0; r < c.rects.size(); ++r) {
            FaceOutputs out;
            const int32_t n = h.detect(frame(c.rects[r]), out, true);
            // The first pass still feeds the tracker, but its ids are not compared.
            if (pass == 0) continue;
            // Comparing whole vectors checks the number of faces returned as well as their ids.
            EXPECT_EQ(std::vector<int32_t>(out.ids.begin(), out.ids.begin() + n), c.ids[r]) << "pass " << pass << " rectangle " << r;
        }
    }
}

// In the first case both faces sit at 200,100 within their views, since 840 - 640 = 200, and
// differ only in frame coordinates, hence two ids. In the last the face is at x 250 in one view
// and 50 in the other, but at one place in the frame, hence one id.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackingThroughViews,
    ::testing::Values(
        ViewCase{"SamePlaceInTwoRectanglesTwoIds",
                 {1280, 720},
                 {{0, 0, 640, 360}, {640, 0, 640, 360}},
                 {{200, 100, 60, 70}, {840, 100, 60, 70}},
                 {{1}, {2}}},
        // A rectangle without a face does not reach the tracker; one with a face of its own does,
        // three times a pass here, and must not end the first rectangle's track.
        ViewCase{"CallsForOtherRectanglesDoNotEndATrack",
                 {1280, 720},
                 {{0, 0, 640, 360}, {640, 0, 640, 360}, {0, 360, 640, 360}, {640, 360, 640, 360}},
                 {{200, 100, 60, 70}, {700, 50, 60, 70}, {400, 500, 60, 70}, {1100, 600, 60, 70}},
                 {{1}, {2}, {3}, {4}}},
        ViewCase{"OneFaceThroughOverlappingRectanglesOneId",
                 {800, 400},
                 {{0, 0, 400, 400}, {200, 0, 400, 400}},
                 {{250, 100, 60, 70}},
                 {{1}, {1}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
