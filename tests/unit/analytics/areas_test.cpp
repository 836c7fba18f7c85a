// Areas in frame pixels: how a shape fills one, the object filters, the containment tests, the
// counting line's zones and the overlap rule of identity swaps.
#include <cmath>

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "analytics/ImageProcessingAreaInfo.h"

namespace {

using at::Box;
using at::Centred;

// Builds a fresh area for each call, so no state carries over between cases. On the default 1000 x
// 1000 frame one percent is 10 px, which is how the percent shapes below turn into the pixel
// values the tests expect.
ImageProcessingAreaInfo Filled(const VAShapeRef& s, int w = 1000, int h = 1000) {
    ImageProcessingAreaInfo a;
    a.fill(*s, w, h);
    return a;
}

TEST(AreaFill, SizesInPixelsOfTheFrame) {
    // The frame is 1000 x 500, so an axis mix-up shows. Horizontal values are taken from 1000: x
    // 10 % is 100 and width 5 % is 50, giving a right edge of 150. Vertical values are taken from
    // 500: y 20 % is 100 and height 10 % is 50, giving a bottom of 150.
    auto s = at::Rectangle(10, 20, 5, 10, {at::ENTER});
    s->MinObjWidth = 10;
    s->MaxObjWidth = 90;
    s->MinObjHeight = 1;
    s->MaxObjHeight = 50;
    s->AccuracyPercent = 55;
    const auto a = Filled(s, 1000, 500);
    EXPECT_EQ(a.min_obj_width, 100);
    EXPECT_EQ(a.max_obj_width, 900);
    EXPECT_EQ(a.min_obj_height, 5);
    EXPECT_EQ(a.max_obj_height, 250);
    EXPECT_EQ(a.area_x, 100);
    EXPECT_EQ(a.area_y, 100);
    EXPECT_EQ(a.area_right, 150);
    EXPECT_EQ(a.area_bottom, 150);
    // The percentage becomes a fraction, the same scale as a detection's confidence.
    EXPECT_FLOAT_EQ(a.min_score, 0.55f);
    EXPECT_TRUE(a.area_enabled);
    EXPECT_FALSE(Filled(at::Rectangle(0, 0, 1, 1, {})).area_enabled) << "no behaviour";
}

TEST(AreaFill, PolygonTopPointAndCountingLineZones) {
    // In pixels the corners are (100, 500), (200, 100), (300, 100) and (400, 600). Points 1 and 2
    // tie for the smallest y, and the lower index has to win.
    const auto p = Filled(at::Polygon({{10, 50}, {20, 10}, {30, 10}, {40, 60}}, {at::ENTER}));
    EXPECT_EQ(p.point_count, 4);
    EXPECT_EQ(p.top_point_index, 1) << "the first of the points with the smallest y";
    EXPECT_TRUE(p.display_in_camera);

    // A horizontal line at y 50 %: one zone above it, one below, each cut at the frame's edge.
    const auto l = Filled(at::Line({10, 50}, {90, 50}, {at::ENTER}), 1000, 800);
    EXPECT_EQ(l.point_count, 4);
    EXPECT_EQ(l.top_point_index, 2);
    EXPECT_EQ(l.enter_zone[0], cv::Point(100, 400));
    // The outline is stored closed: entry 4 repeats entry 0, although point_count stays at 4.
    EXPECT_EQ(l.enter_zone[4], cv::Point(100, 400));
    EXPECT_EQ(l.enter_zone[2], cv::Point(900, 0)) << "600 px up, clamped to the top";
    // 400 + 600 is 1000, cut to the frame height of 800.
    EXPECT_EQ(l.leave_zone[2], cv::Point(900, 800)) << "clamped to the height itself, not one less";
}

// A null objects list and an empty one mean opposite things, so both have their own case. Only
// classes 0 to 7 are probed, so passing can name no others.
struct ClassCase {
    const char* name;
    SharedList<int32_t> objects;
    std::vector<int> passing;
};
// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& os, const ClassCase& c) { return os << c.name; }
class AreaClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(AreaClasses, OnlyListedClassesPass) {
    // The rectangle covers the frame, the object sits in its middle and the other filters are wide
    // open, so the class alone decides.
    auto s = at::Rectangle(0, 0, 100, 100, {at::ENTER});
    s->Objects = GetParam().objects;
    const auto a = Filled(s);
    for (int c = 0; c < 8; ++c) {
        const bool expected = std::find(GetParam().passing.begin(), GetParam().passing.end(), c) != GetParam().passing.end();
        EXPECT_EQ(a.contains(Centred(500, 500, c)), expected) << "class " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AreaClasses,
                         ::testing::Values(ClassCase{"NullAcceptsAll", nullptr, {0, 1, 2, 3, 4, 5, 6, 7}},
                                           ClassCase{"EmptyAcceptsNone", MakeList<int32_t>(), {}},
                                           ClassCase{"ListedOnesAndBadIdsIgnored", MakeList<int32_t>(2, 9, -1, 7), {2, 7}}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ContainCase {
    const char* name;
    YoloDetectResult r;
    bool inside;
};
std::ostream& operator<<(std::ostream& os, const ContainCase& c) { return os << c.name; }
class RectangleArea : public ::testing::TestWithParam<ContainCase> {};

// A rectangle from (100, 100), 50 x 50, on a 1000 x 1000 frame, objects 10 to 100 px, ratio 0.5 to 2.
TEST_P(RectangleArea, ContainsByTheCentreAndTheFilters) {
    auto s = at::Rectangle(10, 10, 5, 5, {at::ENTER});
    s->MinObjWidth = s->MinObjHeight = 1;
    s->MaxObjWidth = s->MaxObjHeight = 10;
    // The limits are reciprocal, so the cases hold whichever side is divided by the other: 60 x 20
    // gives 3 or a third and is out either way, while 40 x 20 gives exactly 2 or 0.5 and passes
    // because the limits are inclusive.
    s->MinRadio = 0.5f;
    s->MaxRatio = 2;
    s->AccuracyPercent = 50;
    EXPECT_EQ(Filled(s).contains(GetParam().r), GetParam().inside);
}

// Each rejected case breaks a single condition, so a failure points at one filter. The far edge,
// 100 + 50 = 150, still belongs to the rectangle.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectangleArea,
    ::testing::Values(ContainCase{"CentreOnTheFarCorner", Centred(150, 150), true},
                      ContainCase{"OnePixelBeyond", Centred(151, 150), false},
                      ContainCase{"CentreOnTheNearCorner", Centred(100, 100), true},
                      // width 41 from x 130: the centre x is 130 + 20, inside
                      ContainCase{"HalfWidthTruncated", Box(130, 120, 41, 41, 2), true},
                      ContainCase{"TooSmall", Centred(120, 120, 2, 0, 9, 9), false},
                      ContainCase{"TooLarge", Centred(120, 120, 2, 0, 101, 101), false},
                      ContainCase{"TooFlat", Centred(120, 120, 2, 0, 60, 20), false},
                      ContainCase{"RatioAtItsLimit", Centred(120, 120, 2, 0, 40, 20), true},
                      ContainCase{"BelowTheAccuracy", Centred(120, 120, 2, 0, 40, 40, 0.49f), false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AreaContains, CentreOfAnOddWidthIsTruncated) {
    // width 41 at x 10: centre x 30, the right edge of a rectangle ending at x 30
    auto a = Filled(at::Rectangle(0, 0, 3, 100, {at::ENTER}));
    EXPECT_TRUE(a.contains(Box(10, 480, 41, 40, 2)));
    // One pixel further right the truncated centre is 31, past the edge. The rectangle spans the
    // full height, so y has no say.
    EXPECT_FALSE(a.contains(Box(11, 480, 41, 40, 2)));
}

TEST(AreaContains, LinesAndSmallPolygonsContainNothing) {
    // The object is centred on the line itself, yet contains() refuses it; is_cross_line() is the
    // call that answers for lines.
    EXPECT_FALSE(Filled(at::Line({0, 50}, {100, 50}, {at::ENTER})).contains(Centred(500, 500)));
    EXPECT_FALSE(Filled(at::Polygon({{0, 0}}, {at::ENTER})).contains(Centred(0, 0)));
    EXPECT_TRUE(Filled(at::Line({0, 50}, {100, 50}, {at::ENTER})).is_cross_line(Centred(500, 500)));
    EXPECT_FALSE(Filled(at::Rectangle(0, 0, 100, 100, {at::ENTER})).is_cross_line(Centred(500, 500)));
}

struct PointCase {
    int x, y;
    bool inside;
};
class SquarePolygon : public ::testing::TestWithParam<PointCase> {};

// The square (0,0) (100,0) (100,100) (0,100) in pixels.
TEST_P(SquarePolygon, EvenOddRule) {
    const auto a = Filled(at::Polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {at::ENTER}));
    EXPECT_EQ(a.contains_polygon(GetParam().x, GetParam().y), GetParam().inside) << GetParam().x << "," << GetParam().y;
}

// The square owns its right and bottom edges but not its left and top ones: (100, 50) is in, (0,
// 50) is out. Two squares side by side therefore never both claim a point on their shared edge. A
// rectangle area differs, as it takes in its near corner too.
INSTANTIATE_TEST_SUITE_P(Cases, SquarePolygon,
                         ::testing::Values(PointCase{50, 50, true}, PointCase{100, 50, true}, PointCase{50, 100, true},
                                           PointCase{100, 100, true}, PointCase{0, 50, false}, PointCase{50, 0, false},
                                           PointCase{0, 0, false}, PointCase{101, 50, false}));

// Signed area of a closed outline: its sign says on which side of p1 -> p2 it lies.
double SignedArea(const std::vector<cv::Point>& q) {
    // For the unit square (0,0) (1,0) (1,1) (0,1) the terms are 0, 1, 1 and 0, so the area is +1
    // for this order, clockwise on screen.
    double s = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        const auto& a = q[i];
        // The modulo joins the last corner back to the first.
        const auto& b = q[(i + 1) % q.size()];
        s += double(a.x) * b.y - double(b.x) * a.y;
    }
    return s / 2;
}

bool SegmentsCross(cv::Point a, cv::Point b, cv::Point c, cv::Point d) {
    // Gives 1, -1 or 0 for the side of the line p -> q on which r lies; 0 means exactly on it.
    auto side = [](cv::Point p, cv::Point q, cv::Point r) {
        const double v = double(q.x - p.x) * (r.y - p.y) - double(q.y - p.y) * (r.x - p.x);
        return (v > 0) - (v < 0);
    };
    // The ends of each segment must lie strictly on opposite sides of the other. Touching or
    // collinear segments yield a 0 and do not count as crossing.
    return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

class ParallelLine : public ::testing::TestWithParam<std::pair<cv::Point, cv::Point>> {};

// The two zones are simple quadrilaterals about 600 px deep, on opposite sides of the line; the
// negative one on the left of p1 -> p2 as seen in the picture.
TEST_P(ParallelLine, ZonesAreSimpleAndOnOppositeSides) {
    const auto [p1, p2] = GetParam();
    const auto [f0, f1] = ImageProcessingAreaInfo::get_parallel_line(p1, p2, -600);
    const auto [g0, g1] = ImageProcessingAreaInfo::get_parallel_line(p1, p2, 600);
    // The far points go in reversed, f1 before f0, so the outline runs round the zone; the other
    // order would fold it into a bow tie.
    const std::vector<cv::Point> enter = {p1, p2, f1, f0}, leave = {p1, p2, g1, g0};
    for (const auto& q : {enter, leave}) {
        // Only the two pairs of opposite sides need checking, since neighbouring sides share a
        // corner.
        EXPECT_FALSE(SegmentsCross(q[0], q[1], q[2], q[3]));
        EXPECT_FALSE(SegmentsCross(q[1], q[2], q[3], q[0]));
        // Area divided by the length of the line gives the depth, so p1 and p2 must differ. The
        // tolerance of 2 leaves room for corners rounded to whole pixels.
        const double depth = std::abs(SignedArea(q)) / cv::norm(p2 - p1);
        EXPECT_NEAR(depth, 600, 2);
    }
    // y points down: a positive signed area (x right, y down) is a clockwise turn on screen.
    EXPECT_LT(SignedArea(enter), 0) << "entry zone on the left of p1 -> p2";
    EXPECT_GT(SignedArea(leave), 0);
    EXPECT_GT(std::abs(SignedArea(enter) - SignedArea(leave)), 0);
}

// The lines are horizontal, vertical, slanted towards the left, and very short, where rounding
// weighs most. Zones may run to negative coordinates here, because get_parallel_line() is given no
// frame size to clamp to.
INSTANTIATE_TEST_SUITE_P(Lines, ParallelLine,
                         ::testing::Values(std::pair{cv::Point(100, 400), cv::Point(900, 400)},
                                           std::pair{cv::Point(500, 100), cv::Point(500, 700)},
                                           std::pair{cv::Point(900, 650), cv::Point(120, 40)},
                                           std::pair{cv::Point(0, 0), cv::Point(3, 1)}));

TEST(ParallelLine, LeftOfARightwardLineIsUpInThePicture) {
    // A horizontal line moves in y alone: 700 - 600 = 100, with each returned point keeping the x
    // of its own end.
    const auto [f0, f1] = ImageProcessingAreaInfo::get_parallel_line({0, 700}, {100, 700}, -600);
    EXPECT_EQ(f0, cv::Point(0, 100));
    EXPECT_EQ(f1, cv::Point(100, 100));
}

struct OverlapCase {
    const char* name;
    YoloDetectResult r1, r2;
    bool overlap;
};
std::ostream& operator<<(std::ostream& os, const OverlapCase& c) { return os << c.name; }
class ContainsRect : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(ContainsRect, Table) {
    // Either box may be the inner one or the person, so the rule has to work out the roles from
    // the boxes and not from the argument order.
    EXPECT_EQ(ImageProcessingAreaInfo::contains_rect(GetParam().r1, GetParam().r2), GetParam().overlap);
    EXPECT_EQ(ImageProcessingAreaInfo::contains_rect(GetParam().r2, GetParam().r1), GetParam().overlap) << "symmetric";
}

// Class matters as well as position: identical boxes count for a bus and a truck but not for two
// persons. The person's box spans y 50 to 250, so its centre is 150 and a fifth of its height is
// 40, putting the point at y 190. A car starting at y 160 holds it; one starting at 190 has it on
// the edge, which does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainsRect,
    ::testing::Values(
        OverlapCase{"BusAndTruckSharingAllEdges", Box(10, 10, 200, 100, 5), Box(10, 10, 200, 100, 7), true},
        OverlapCase{"TwoPersons", Box(10, 10, 50, 100, 0), Box(10, 10, 50, 100, 0), false},
        OverlapCase{"CarWithinTruck", Box(0, 0, 300, 200, 7), Box(50, 50, 100, 80, 2), true},
        // 15 % of the inner width (100) is 15: 15 px out on the left still counts, 16 not
        OverlapCase{"WithinTheMargin", Box(100, 0, 300, 200, 7), Box(85, 50, 100, 80, 2), true},
        OverlapCase{"BeyondTheMargin", Box(100, 0, 300, 200, 7), Box(84, 50, 100, 80, 2), false},
        // a person's point at its centre plus a fifth of its height: (130, 150 + 20) inside the car
        OverlapCase{"PersonSeatedInACar", Box(100, 50, 60, 200, 0), Box(80, 160, 300, 150, 2), true},
        OverlapCase{"PersonPointOnTheCarEdge", Box(100, 50, 60, 200, 0), Box(80, 190, 300, 150, 2), false},
        OverlapCase{"ApartBoxes", Box(0, 0, 50, 50, 2), Box(500, 500, 50, 50, 3), false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
