// The module's raw boxes as results: which are kept, which identity each takes when boxes of
// different classes overlap, and which are drawn.
#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"

namespace {

using at::Raw;
using zelmor_scripted_module::Box;

// The slice of a result these tests compare. frame() fills it by position, so the order of the
// fields matters.
struct Kept {
    int class_id;
    int32_t track_id;
    bool visible;
};

class Conversion : public ::testing::Test {
protected:
    void SetUp() override { cam.make_buffers(); }

    // One frame of raw blocks; the results as (class, identity, visible).
    std::vector<Kept> frame(const std::vector<Box>& raw, int count = -1) {
        // Only the first raw.size() blocks are written. Blocks left from an earlier frame stay
        // behind them, and the count alone keeps them from being read.
        for (size_t i = 0; i < raw.size(); ++i) cam.raw_result_blocks[i] = raw[i];
        int n = count < 0 ? int(raw.size()) : count;
        results = cam.convert_detect_results_to_obj(n);
        // The call takes n by reference and brings it to the number of results kept: a single
        // rejected box turns 1 into 0, matching an empty vector.
        EXPECT_EQ(n, int(results.size()));
        std::vector<Kept> out;
        for (const auto& r : results) out.push_back({r.class_id, r.track_id, r.detection_visible});
        return out;
    }

    // One object serves the whole test, so tracks made by one frame() call are there for the next.
    DetectResultCameraData cam;
    std::vector<YoloDetectResult> results;
};

// Each raw box pairs these with the class given by their hundred-millions digit (2 with kCar, 0
// with kPerson, 7 with kTruck), so an expected identity shows which box it came from.
constexpr int32_t kCar = 200000001, kPerson = 1, kBus = 500000002, kTruck = 700000003, kBike = 300000004;

bool operator==(const Kept& a, const Kept& b) {
    return a.class_id == b.class_id && a.track_id == b.track_id && a.visible == b.visible;
}
std::ostream& operator<<(std::ostream& os, const Kept& k) {
    return os << "{" << k.class_id << ", " << k.track_id << ", " << k.visible << "}";
}

struct FilterCase {
    const char* name;
    Box raw;
    bool kept;
};
std::ostream& operator<<(std::ostream& os, const FilterCase& c) { return os << c.name; }
class RawFilter : public Conversion, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(RawFilter, ConfidenceAboveThreeTenthsAndAKnownClass) {
    EXPECT_EQ(frame({GetParam().raw}).size(), GetParam().kept ? 1u : 0u);
}

// Scores count in thousandths: 300 is kept and 299 dropped, so the limit itself passes. A score of
// 900 does not save class 8 or class -1.
INSTANTIATE_TEST_SUITE_P(Cases, RawFilter,
                         ::testing::Values(FilterCase{"Score300", Raw(0, 0, 10, 10, 300, 2, kCar), true},
                                           FilterCase{"Score299", Raw(0, 0, 10, 10, 299, 2, kCar), false},
                                           FilterCase{"Class7", Raw(0, 0, 10, 10, 900, 7, kTruck), true},
                                           FilterCase{"Class8", Raw(0, 0, 10, 10, 900, 8, 800000001), false},
                                           FilterCase{"NegativeClass", Raw(0, 0, 10, 10, 900, -1, 5), false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Conversion, CountsOfTheModuleAreKeptInBounds) {
    // Every block holds a box that passes the filter, so with a claimed count of 500 only the
    // bound can limit the results.
    std::vector<Box> many(zelmor_image_processing::kMaxObjectRecords, Raw(0, 0, 10, 10, 900, 2, 0));
    EXPECT_EQ(frame(many, 500).size(), size_t(zelmor_image_processing::kMaxObjectRecords));
    // Called directly, because frame() reads a negative count as "use the size of raw". The
    // variable must come back as 0, not stay at -3.
    int n = -3;
    EXPECT_TRUE(cam.convert_detect_results_to_obj(n).empty());
    EXPECT_EQ(n, 0);
}

// The person lies wholly inside the car, yet nothing merges: identity 0 means none, so both stay
// visible and no track is attached.
TEST_F(Conversion, ResultsWithoutIdentityStandAlone) {
    const auto kept = frame({Raw(0, 0, 100, 100, 900, 2, 0), Raw(20, 20, 30, 30, 900, 0, 0), Raw(500, 0, 9, 9, 900, 3, 0)});
    EXPECT_EQ(kept, (std::vector<Kept>{{2, 0, true}, {0, 0, true}, {3, 0, true}}));
    for (const auto& r : results) EXPECT_EQ(r.track_result, nullptr);
}

struct MergeCase {
    const char* name;
    std::vector<Box> raw;
    std::vector<Kept> kept;
};
std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.name; }
class Merges : public Conversion, public ::testing::WithParamInterface<MergeCase> {};

// Each case twice: the first frame makes the tracks, the second finds them again.
TEST_P(Merges, OverlappingBoxesShareOneIdentity) {
    EXPECT_EQ(frame(GetParam().raw), GetParam().kept);
    EXPECT_EQ(frame(GetParam().raw), GetParam().kept) << "the next frame";
}

const Box kCarBox = Raw(100, 100, 300, 150, 900, 2, kCar);
// 165 is 60 + 0.7 x 150, a point seven tenths down the person rather than the bottom edge at 210.
const Box kPersonInCar = Raw(200, 60, 60, 150, 800, 0, kPerson);  // lower centre (230, 165) in the car

// Identity and visibility are decided apart. The first box of an overlapping pair stays visible,
// while the identity comes from the car over the person, or from the higher score between bus and
// truck. In SurerTruckTakesOver the bus is therefore still drawn, but under kTruck.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merges,
    ::testing::Values(
        MergeCase{"PersonAfterTheCar", {kCarBox, kPersonInCar}, {{2, kCar, true}, {0, kCar, false}}},
        MergeCase{"PersonBeforeTheCar", {kPersonInCar, kCarBox}, {{0, kCar, true}, {2, kCar, false}}},
        MergeCase{"SureBusKeepsItsIdentity",
                  {Raw(0, 0, 400, 200, 900, 5, kBus), Raw(0, 0, 400, 200, 700, 7, kTruck)},
                  {{5, kBus, true}, {7, kBus, false}}},
        MergeCase{"SurerTruckTakesOver",
                  {Raw(0, 0, 400, 200, 700, 5, kBus), Raw(0, 0, 400, 200, 900, 7, kTruck)},
                  {{5, kTruck, true}, {7, kTruck, false}}},
        MergeCase{"ApartBoxesKeepTheirOwn",
                  {Raw(0, 0, 100, 100, 900, 2, kCar), Raw(600, 0, 100, 100, 900, 3, kBike)},
                  {{2, kCar, true}, {3, kBike, true}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Conversion, ARiderKeepsTheMotorbikesIdentityWhenSeenAlone) {
    // The person's point (180, 535) falls in the motorbike's box, x 100 to 260 and y 500 to 600,
    // which ties the two tracks together.
    frame({Raw(100, 500, 160, 100, 900, 3, kBike), Raw(150, 430, 60, 150, 900, 0, kPerson)});
    // The raw box still says kPerson and no motorbike is near; kBike can only come from the track
    // kept since the first frame.
    EXPECT_EQ(frame({Raw(400, 430, 60, 150, 900, 0, kPerson)}), (std::vector<Kept>{{0, kBike, true}}));
}

}  // namespace
