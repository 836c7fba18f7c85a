// The Kalman tracker as tables of frames on a driven clock: which boxes come out, with which ids,
// where a missed object is predicted, and when a track ends.
#include <cstdlib>

#include <gtest/gtest.h>

#include "KalmanTracker.h"
#include "ScriptedBackends.h"

namespace {

using namespace zelmor_image_processing;

using ipt::make_box;

// What a case compares of an output box: track id, class and position. Width, height and
// probability are left to the plain test further down, so the table does not notice a change in
// them.
struct Out {
    unsigned id, cls, x, y;
};

// One call of correct. dt is added to the clock before the call, so the first frame's dt just
// shifts the start; from the second frame on it is the time that the prediction spans.
struct Frame {
    double dt;  // seconds since the previous frame
    std::vector<ObjectBox> in;
    std::vector<Out> out;  // in output order; x and y within 1 pixel
    cv::Rect view = IBoxTracker::kEverywhere;  // where the boxes were looked for
};

// The frames of a case run on one tracker. The default limits lie far beyond the boxes used here,
// so they matter just in the two cases that set their own: a 160 x 160 image, and two tracks at
// most.
struct TrackCase {
    const char* name;
    std::vector<Frame> frames;
    std::size_t max_objects = 1000;
    cv::Size image{10000, 10000};
};
// gtest prints a parameter with this operator; without it a failing case would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const TrackCase& c) { return os << c.name; }

// Carries just the parameter; the tracker is built in the test body, so no track passes from one
// case to the next. The plain TEST of the same name does not use this fixture, as the
// parameterized cases are registered under Cases/Tracker.
class Tracker : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracker, FollowsTheFrames) {
    const TrackCase& c = GetParam();
    // The tracker's clock returns this variable through the lambda's reference, so adding to it
    // lets time pass without waiting. It is declared before the tracker and so outlives it.
    double now = 100.0;
    KalmanTracker tracker(c.max_objects, 3, 40.0f, c.image, [&] { return now; });
    for (std::size_t f = 0; f < c.frames.size(); ++f) {
        const Frame& frame = c.frames[f];
        now += frame.dt;
        const std::vector<ObjectBox> got = tracker.correct(frame.in, frame.view);
        // Has to stop the test on a difference, as the loop below indexes both lists with the same
        // i.
        ASSERT_EQ(got.size(), frame.out.size()) << "frame " << f;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].track_id, frame.out[i].id) << "frame " << f << " box " << i;
            EXPECT_EQ(got[i].obj_id, frame.out[i].cls) << "frame " << f << " box " << i;
            // The coordinates are unsigned, so 99 - 100 would wrap to a huge number; as ints the
            // difference is -1, abs makes it 1, and that passes.
            EXPECT_LE(std::abs(int(got[i].x) - int(frame.out[i].x)), 1) << "frame " << f << " box " << i << " x " << got[i].x;
            EXPECT_LE(std::abs(int(got[i].y) - int(frame.out[i].y)), 1) << "frame " << f << " box " << i << " y " << got[i].y;
        }
    }
}

const ObjectBox A = make_box(100, 100, 20, 20, 0);

// Tracks start silent: a box comes out from its second match on, and the id is given then, not
// when the track opens. So in BeyondFortyOpensANewTrack the step from 100 to 141 (41 pixels) opens
// a second track, yet that one gets id 1. A step of 39 still matches. In
// NegativePredictionClampedAtZero x runs 90, 50, 10 at one second each, so the missed frame would
// land near -30 and comes out as 0. Three misses in a row end a track; a match in between starts
// the count again.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tracker,
    ::testing::Values(
        TrackCase{"OutputFromTheSecondMatch", {{0.25, {A}, {}}, {0.25, {make_box(105, 100, 20, 20, 0)}, {{1, 0, 105, 100}}}}},
        TrackCase{"MovingObjectKeepsItsId",
                  {{0.25, {make_box(100, 50, 30, 30, 2)}, {}},
                   {0.25, {make_box(110, 50, 30, 30, 2)}, {{1, 2, 110, 50}}},
                   {0.25, {make_box(120, 52, 30, 30, 2)}, {{1, 2, 120, 52}}},
                   {0.25, {make_box(130, 54, 30, 30, 2)}, {{1, 2, 130, 54}}},
                   {0.25, {make_box(140, 56, 30, 30, 2)}, {{1, 2, 140, 56}}}}},
        TrackCase{"OtherClassNeverMatches",
                  {{0.25, {A}, {}}, {0.25, {make_box(100, 100, 20, 20, 2)}, {}}, {0.25, {make_box(100, 100, 20, 20, 2)}, {{1, 2, 100, 100}}}}},
        TrackCase{"JustWithinForty", {{0.25, {A}, {}}, {0.25, {make_box(139, 100, 20, 20, 0)}, {{1, 0, 139, 100}}}}},
        TrackCase{"BeyondFortyOpensANewTrack",
                  {{0.25, {A}, {}}, {0.25, {make_box(141, 100, 20, 20, 0)}, {}}, {0.25, {make_box(141, 100, 20, 20, 0)}, {{1, 0, 141, 100}}}}},
        TrackCase{"LargerSideWidensTheReach",
                  {{0.25, {make_box(100, 100, 100, 60, 5)}, {}}, {0.25, {make_box(180, 100, 100, 60, 5)}, {{1, 5, 180, 100}}}}},
        TrackCase{"MissedObjectPredictedUntilThreeMisses",
                  {{0.25, {A}, {}},
                   {0.25, {A}, {{1, 0, 100, 100}}},
                   {0.25, {}, {{1, 0, 100, 100}}},
                   {0.25, {}, {{1, 0, 100, 100}}},
                   {0.25, {}, {}},
                   {0.25, {A}, {}},
                   {0.25, {A}, {{2, 0, 100, 100}}}}},
        // Calls that look elsewhere (another rectangle of the frame) count no miss; one that
        // looks where the track is predicted does.
        TrackCase{"MissesCountOnlyWhereTheTrackWasLookedFor",
                  {{0.25, {A}, {}},
                   {0.25, {A}, {{1, 0, 100, 100}}},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(300, 0, 200, 200)},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(300, 0, 200, 200)},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(300, 0, 200, 200)},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(0, 0, 200, 200)},
                   {0.25, {A}, {{1, 0, 100, 100}}, cv::Rect(0, 0, 200, 200)},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(0, 0, 200, 200)},
                   {0.25, {}, {{1, 0, 100, 100}}, cv::Rect(0, 0, 200, 200)},
                   {0.25, {}, {}, cv::Rect(0, 0, 200, 200)}}},
        TrackCase{"SlowCallsDoNotEndTracks",
                  {{2.0, {A}, {}}, {2.0, {A}, {{1, 0, 100, 100}}}, {2.0, {}, {{1, 0, 100, 100}}}, {2.0, {A}, {{1, 0, 100, 100}}}}},
        TrackCase{"GreedyInInputOrder",
                  {{0.25, {make_box(100, 100, 10, 10, 0), make_box(130, 100, 10, 10, 0)}, {}},
                   {0.25, {make_box(100, 100, 10, 10, 0), make_box(130, 100, 10, 10, 0)}, {{1, 0, 100, 100}, {2, 0, 130, 100}}},
                   // The first box is as near to either track and takes the first; the second
                   // then takes the other one although it sits on the first.
                   {0.25, {make_box(115, 100, 10, 10, 0), make_box(100, 100, 10, 10, 0)}, {{1, 0, 115, 100}, {2, 0, 100, 100}}}}},
        TrackCase{"OutputKeepsTheOrderTracksWereOpened",
                  {{0.25, {make_box(500, 500, 10, 10, 3)}, {}},
                   {0.25, {make_box(100, 100, 10, 10, 0), make_box(500, 500, 10, 10, 3)}, {{1, 3, 500, 500}}},
                   {0.25, {make_box(100, 100, 10, 10, 0), make_box(500, 500, 10, 10, 3)}, {{1, 3, 500, 500}, {2, 0, 100, 100}}}}},
        TrackCase{"NegativePredictionClampedAtZero",
                  {{1.0, {make_box(90, 100, 20, 20, 0)}, {}},
                   {1.0, {make_box(50, 100, 20, 20, 0)}, {{1, 0, 50, 100}}},
                   {1.0, {make_box(10, 100, 20, 20, 0)}, {{1, 0, 10, 100}}},
                   {1.0, {}, {{1, 0, 0, 100}}}}},
        TrackCase{"PredictionBeyondTheImageEndsTheTrack",
                  {{1.0, {make_box(110, 10, 20, 20, 0)}, {}}, {1.0, {make_box(150, 10, 20, 20, 0)}, {{1, 0, 150, 10}}}, {1.0, {}, {}}},
                  1000, cv::Size(160, 160)},
        TrackCase{"AtMostMaxObjectsTracks",
                  {{0.25, {make_box(0, 0, 5, 5, 0), make_box(100, 0, 5, 5, 0), make_box(200, 0, 5, 5, 0)}, {}},
                   {0.25, {make_box(0, 0, 5, 5, 0), make_box(100, 0, 5, 5, 0), make_box(200, 0, 5, 5, 0)}, {{1, 0, 0, 0}, {2, 0, 100, 0}}}},
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tracker, MatchedBoxComesOutAsMeasuredWithItsProbabilityAndFramesCounter) {
    double now = 0;
    KalmanTracker tracker(1000, 3, 40.0f, cv::Size(10000, 10000), [&] { return now; });
    // Opens the track with a position, size, probability and counter that all differ from the next
    // call's, so a value kept from the first match would show.
    tracker.correct({make_box(10, 10, 30, 30, 1, 0.4f, 5)});
    now += 0.25;
    const auto out = tracker.correct({make_box(14, 11, 33, 29, 1, 0.7f, 77)});
    ASSERT_EQ(out.size(), 1u);
    // Exact, without the table's pixel of play: a matched box is passed on as measured, not as a
    // smoothed estimate.
    EXPECT_EQ(out[0].x, 14u);
    EXPECT_EQ(out[0].y, 11u);
    EXPECT_EQ(out[0].w, 33u);
    EXPECT_EQ(out[0].h, 29u);
    EXPECT_FLOAT_EQ(out[0].prob, 0.7f);
    EXPECT_EQ(out[0].frames_counter, 77u);
    now += 0.25;
    // A call without boxes is the track's first miss, below the limit of three, so the box still
    // comes out.
    const auto ghost = tracker.correct({});
    ASSERT_EQ(ghost.size(), 1u);
    EXPECT_FLOAT_EQ(ghost[0].prob, 0.7f) << "a predicted box keeps its last match's values";
    EXPECT_EQ(ghost[0].frames_counter, 77u);
}

}  // namespace
