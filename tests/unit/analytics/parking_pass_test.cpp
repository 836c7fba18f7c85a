// The parking pass, one pass at a time with the scripted engine, the scripted module and the
// driven clock: plates given to vehicles, every row of a slot's states, the client's answers, the
// images and the slot log lines.
#include <thread>

#include "ParkingPassSupport.h"
#include "analytics/ParkingPlates.h"

using namespace pp;

namespace {

// In braces a scene lists its plates first and then its objects, so this one is a readable plate
// with a car around it, the state that the tests below repeat to park a vehicle.
const Scene kParked{{CarPlate()}, {Car()}};
const Scene kEmpty{};

// Adds nothing to the shared fixture and only gives the unparameterised tests their suite name.
// The parameterised suites derive from the same fixture, so Bind, Passes, slot and events work
// alike in all of them.
class ParkingPass : public ParkingFixture {};

TEST_F(ParkingPass, AVehicleStandingForTheEntryWaitEnters) {
    Bind({LeftLot()});
    Passes(5, kParked);  // t = 0 .. 4 s: the entry wait runs
    EXPECT_TRUE(events.events_of(PARKING_LOT).empty());
    EXPECT_FALSE(slot(1)->slot_occupied);
    // Taken before the pass, because Pass moves the clock on by a second once it has run. The
    // entry time is therefore that of the pass that reports the vehicle, at 5 s, and not that of
    // the first sight at 0 s.
    const int64_t entry = LocalNowTicks();
    Pass(kParked);  // t = 5 s
    const auto entered = parking_events();
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].value1, kCam);
    EXPECT_EQ(entered[0].value2, 1);
    const ParkingLotEventRecord& r = *entered[0].record;
    EXPECT_EQ(r.plate, "51A12345");
    EXPECT_FLOAT_EQ(r.confidence, 0.9f);
    EXPECT_EQ(r.area_id, 1u);
    EXPECT_EQ(r.entry_time, uint64_t(entry));
    EXPECT_EQ(r.extra, "");
    // The clock already stands one second past the pass when the test reads it, so the pass's own
    // tick is 1000 lower. The slot's last_pass_tick below is checked in the same way.
    EXPECT_EQ(r.tick, clock.tick() - 1000);
    EXPECT_TRUE(events.events_of(PARKING_LOT)[0].data2.is<CSWrapperReturnResult>());
    // The scene: the frame with the vehicle's box in blue, and nothing else drawn.
    const cv::Mat scene = Decode(r.image);
    ASSERT_EQ(scene.size(), frame.size());
    // OpenCV addresses pixels as (row, column), so these are x 140 at y 60, on the top edge of the
    // box, and x 140 at y 120, well inside it. The channels are in blue, green, red order: index 0
    // is blue and index 2 is red.
    const cv::Vec3b edge = scene.at<cv::Vec3b>(60, 140), inside = scene.at<cv::Vec3b>(120, 140);
    EXPECT_GT(edge[0], 200);
    EXPECT_LT(edge[2], 60);
    // The image has been through an encoder and back, so the frame's blue of 90 is only expected
    // to within 3.
    EXPECT_NEAR(inside[0], 90, 3);
    // The box has to be drawn on a copy. If the pass drew on the frame it was given, this pixel
    // would have turned blue as well.
    EXPECT_EQ(frame.at<cv::Vec3b>(60, 140), cv::Vec3b(90, 110, 130)) << "the frame itself stays clean";

    const DetectParkingLotAreaInfo& s = *slot(1);
    EXPECT_TRUE(s.slot_occupied);
    EXPECT_TRUE(s.enter_notified);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas inside them.
    EXPECT_EQ((std::array{s.plate_box.x, s.plate_box.y, s.plate_box.width, s.plate_box.height}),
              (std::array{110, 170, 80, 24}));
    // No responder is installed in this test, so the result object comes back without boolValue
    // set. The slot is occupied all the same; only the accepted confidence stays at 0.
    EXPECT_EQ(s.best_plate_confidence, 0) << "not accepted by the client";
    EXPECT_TRUE(area(1)->area_highlight);
    EXPECT_EQ(slot_lines(), (std::vector<std::string>{"[PARKING LOT] car enter, area = 1, cam = 6"}));
    EXPECT_EQ(s.last_pass_tick, clock.tick() - 1000);
}

// The entry wait: a vehicle is found on passes a second apart, except as the case says.
struct WaitCase {
    const char* name;
    int changedPass;  // the pass that differs (-1: none)
    std::optional<ParkedObject> car;  // there (none: not found), moved as given
    // Counted from 0. With a wait of 5 s and a pass each second, a vehicle first found on pass n
    // enters on pass n + 5.
    int enterPass;
    std::vector<std::string> lines;
};
// GoogleTest prints a failing parameter through this operator; without it the message would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const WaitCase& c) { return os << c.name; }
class EntryWait : public ParkingFixture, public ::testing::WithParamInterface<WaitCase> {};

// Runs up to twelve passes and notes the first one that reports an entry. One pass may differ from
// the rest, and the pass number of the entry shows whether the wait began again there.
TEST_P(EntryWait, RestartsWhenTheVehicleIsMissedOrMoves) {
    const WaitCase& c = GetParam();
    Bind({LeftLot()});
    int entered = -1;
    // Declared outside the loop so that a move lasts: from the changed pass on the car stays at
    // its new place. If it jumped back, the return would count as a second move.
    ParkedObject car = Car();
    for (int i = 0; i < 12 && entered < 0; ++i) {
        Scene s = kParked;
        if (i == c.changedPass) {
            if (!c.car) s = Scene{{CarPlate()}, {}};
            else car = *c.car;
        }
        // The scene without the vehicle has empty lists, and indexing them would be out of range.
        // Otherwise the plate is shifted by as much as the car, measured from the car's usual
        // corner at (40, 60), so that it stays inside the car.
        if (s.objects.size()) {
            s.objects[0] = car;
            s.plates[0] = CarPlate(L"51A12345", 0.9f, car.x - 40, car.y - 60);
        }
        Pass(s);
        if (!events.events_of(PARKING_LOT).empty()) entered = i;
    }
    EXPECT_EQ(entered, c.enterPass);
    EXPECT_EQ(slot_lines(), c.lines);
}

const std::string kEnterLine = "[PARKING LOT] car enter, area = 1, cam = 6";
// A miss on pass 2 means the vehicle is first found again on pass 3, so it enters on 3 + 5 = 8. A
// move of 21 px on pass 2 starts the wait at that very pass, giving 2 + 5 = 7 and no log line of
// its own. A move of 20 px on both axes is still tolerated and the entry stays on pass 5.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryWait,
    ::testing::Values(WaitCase{"Steady", -1, std::nullopt, 5, {kEnterLine}},
                      WaitCase{"MissedOnce", 2, std::nullopt, 8, {"[PARKING LOT] not found car, area = 1, cam = 6", kEnterLine}},
                      WaitCase{"MovedOneBeyondTheTolerance", 2, Car(21, 0), 7, {kEnterLine}},
                      WaitCase{"MovedDownOneBeyond", 2, Car(0, -21), 7, {kEnterLine}},
                      WaitCase{"MovedByTheTolerance", 2, Car(20, -20), 5, {kEnterLine}}),
    [](const auto& i) { return std::string(i.param.name); });

// Which plates the pass gives to which vehicles: the entry reports the plate of the vehicle found.
struct GiveCase {
    const char* name;
    Scene scene;
    std::optional<std::string> plate;  // the plate entered, none when nothing enters
};
std::ostream& operator<<(std::ostream& os, const GiveCase& c) { return os << c.name; }
class GivePlates : public ParkingFixture, public ::testing::WithParamInterface<GiveCase> {};

// The text of the entry event tells which plate the vehicle was given, so each row needs plates
// with different texts wherever more than one could win.
TEST_P(GivePlates, ToTheFirstVehicleHoldingTheWholePlate) {
    auto lot = LeftLot();
    // The smallest box in the table is a plate of 15 by 10, which is not below these minimums, so
    // the small rows test the vehicle's size and not the plate's.
    lot->MinObjWidth = lot->MinObjHeight = 10;
    Bind({lot});
    // Six passes run from 0 to 5 s, just enough for one entry. A row without an entry therefore
    // had its full chance.
    Passes(6, GetParam().scene);
    const auto entered = events.events_of(PARKING_LOT);
    // Rows that expect nothing must stop here, since there is no event to look into below.
    if (!GetParam().plate) {
        EXPECT_TRUE(entered.empty());
        return;
    }
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].data1.get<ParkingLotEventRecord>()->plate, GetParam().plate);
}

const Plate kAbove100{L"77B99999", 0.9f, 110, 70, 80, 24};     // the car's plate lies 100 px lower ...
const Plate kAbove101{L"77B99999", 0.9f, 110, 69, 80, 24};     // ... or 101 px
// The distance to the vehicle's middle is taken from the plate's right edge. The car's middle is
// 40 + 220 / 2 = 150, so this plate is 0 px away, while the usual plate ends at 110 + 80 = 190 and
// is 40 px away.
const Plate kNearMiddle{L"77B88888", 0.9f, 90, 175, 60, 24};   // right edge at 150, the middle at 150
// A later plate replaces an earlier one if it lies more than 100 px lower or nearer the middle.
// From y 69 to y 170 is 101 px and replaces; from y 70 it is 100 px and does not, the right edges
// being equal at 190. For size one side is enough: 63 by 47 fails, while 64 by 47 and 63 by 48
// pass. Objects whose last number is 3 are given no plate, even when they come first in the list.
INSTANTIATE_TEST_SUITE_P(
    Table, GivePlates,
    ::testing::Values(
        GiveCase{"Parked", kParked, "51A12345"},
        GiveCase{"PlateOutsideEveryVehicle", {{CarPlate(L"51A12345", 0.9f, 0, 60)}, {Car()}}, std::nullopt},
        GiveCase{"PlateHeldByAnotherObject", {{CarPlate()}, {{40, 60, 220, 160, 3}}}, std::nullopt},
        GiveCase{"AnotherObjectFirst", {{CarPlate()}, {{40, 60, 220, 160, 3}, Car()}}, "51A12345"},
        GiveCase{"NoDigitsNoPlate", {{CarPlate(L"ABCDEFGH")}, {Car()}}, std::nullopt},
        GiveCase{"OneDigitNoPlateLocally", {{CarPlate(L"A1BCDEFG")}, {Car()}}, std::nullopt},
        GiveCase{"ReadingFails", {{CarPlate()}, {Car()}, true}, std::nullopt},
        // The lot asks for 64 px of width or 48 of height.
        GiveCase{"VehicleTooSmallBothWays", {{{L"51A12345", 0.9f, 45, 65, 15, 10}}, {{40, 60, 63, 47, 0}}}, std::nullopt},
        GiveCase{"WideEnough", {{{L"51A12345", 0.9f, 45, 65, 15, 10}}, {{40, 60, 64, 47, 0}}}, "51A12345"},
        GiveCase{"TallEnough", {{{L"51A12345", 0.9f, 45, 65, 15, 10}}, {{40, 60, 63, 48, 0}}}, "51A12345"},
        GiveCase{"APlateFarLowerReplaces", {{kAbove101, CarPlate()}, {Car()}}, "51A12345"},
        GiveCase{"APlate100LowerDoesNot", {{kAbove100, CarPlate()}, {Car()}}, "77B99999"},
        GiveCase{"OneNearerTheMiddleReplaces", {{CarPlate(), kNearMiddle}, {Car()}}, "77B88888"},
        GiveCase{"TheFirstStaysOtherwise", {{kNearMiddle, CarPlate()}, {Car()}}, "77B88888"},
        GiveCase{"AVehicleOutsideTheLot", {{{L"51A12345", 0.9f, 420, 170, 80, 24}}, {{350, 60, 220, 160, 0}}}, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// Slots are judged one by one, so a vehicle in two overlapping shapes gives two entries, in the
// order in which the lots were bound, and not one entry for the nearest slot.
TEST_F(ParkingPass, TwoSlotsHoldingOnePlateCornerBothSeeTheVehicle) {
    Bind({LeftLot(1), Lot(2, {{10, 10}, {60, 10}, {60, 60}, {10, 60}})});
    Passes(6, kParked);
    const auto entered = parking_events();
    ASSERT_EQ(entered.size(), 2u);
    EXPECT_EQ(entered[0].record->area_id, 1u);
    EXPECT_EQ(entered[1].record->area_id, 2u);
}

// An accepted confidence of 0 cannot be told from no acceptance at all, so the slot keeps reading
// even though the client said yes.
TEST_F(ParkingPass, AnEntryAtConfidenceZeroIsReportedAndReadAgain) {
    Bind({LeftLot()});
    // The responder writes into the event's result object while the event is being delivered, and
    // the pass looks at it afterwards. Setting boolValue is how the client accepts a reading.
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, Scene{{CarPlate(L"123456")}, {Car()}});  // six characters: no confidence locally
    ASSERT_EQ(statuses(), (std::vector<int32_t>{1}));
    EXPECT_EQ(events.events_of(PARKING_LOT)[0].data1.get<ParkingLotEventRecord>()->confidence, 0);
    EXPECT_EQ(slot(1)->best_plate_confidence, 0);
    Pass(kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 1})) << "read again while the accepted confidence is 0";
}

// One stay as the client answers it: accepted at 0.85, re-read every pass while below the minimum
// of 0.97, reported again for 0.98 with the same entry time, not after that.
TEST_F(ParkingPass, BetterReadingsOfAParkedVehicle) {
    auto lot = LeftLot();
    // The setting is in percent while readings run from 0 to 1, so 97 is compared as 0.97.
    lot->AccuracyPercent = 97;
    Bind({lot});
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, Scene{{CarPlate(L"51A12345", 0.85f)}, {Car()}});
    // Better than the accepted 0.85 but still short of 0.97, so it is read and dropped: no event
    // is sent and the accepted value stays.
    Pass(Scene{{CarPlate(L"51A12345", 0.96f)}, {Car()}});
    EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, 0.85f);
    Pass(Scene{{CarPlate(L"51A12346", 0.98f)}, {Car()}});
    // The accepted 0.98 has reached the minimum, so the plate is no longer read and this still
    // better text goes unseen.
    Pass(Scene{{CarPlate(L"51A12347", 0.99f)}, {Car()}});
    const auto entered = parking_events();
    ASSERT_EQ(entered.size(), 2u);
    EXPECT_EQ(entered[1].record->plate, "51A12346");
    EXPECT_FLOAT_EQ(entered[1].record->confidence, 0.98f);
    EXPECT_EQ(entered[1].record->entry_time, entered[0].record->entry_time);
    EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, 0.98f);
    EXPECT_EQ(slot_lines().size(), 1u) << "one entry";
}

// At 0.9 the reading is above the minimum of 0.8, but without an answer from the client it is not
// stored. The slot's confidence stays at 0, below the minimum, and the next pass reports the
// vehicle again.
TEST_F(ParkingPass, AReadingTheClientIgnoresIsNotKept) {
    auto lot = LeftLot();
    lot->AccuracyPercent = 80;
    Bind({lot});
    Passes(6, kParked);
    Pass(kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 1})) << "reported again: nothing was accepted";
    EXPECT_EQ(slot(1)->best_plate_confidence, 0);
}

TEST_F(ParkingPass, TheClientSaysTheVehicleIsGone) {
    Bind({LeftLot()});
    int n = 0;  // the responder is copied for every event: it counts here
    // Both flags are false for the first event and true for the second. The first entry is thus
    // not accepted, which is what makes the next pass report again and gives the client its chance
    // to say that the vehicle is gone through boolValue2.
    answer_entries([&n](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = a.boolValue2 = ++n == 2; });
    Passes(6, kParked);
    // Set by hand, as no overlap happens in this test; otherwise the check below that the flag is
    // cleared would pass without proving anything.
    area(1)->area_overlap_highlight = true;
    Pass(kParked);  // read again and reported: the client answers that it is gone
    const auto e = parking_events();
    // The two entry reports are followed by the checkout camera message, which names the slot in
    // its id and carries no record.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].msg, PARKING_LOT);
    EXPECT_EQ(e[2].msg, PARKING_LOT_LISTEN_CHECKOUT_CAMERA);
    EXPECT_EQ((std::array{e[2].value1, e[2].value2}), (std::array{kCam, 4}));
    EXPECT_EQ(e[2].id, 1);
    EXPECT_TRUE(events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA).back().data1.empty());
    EXPECT_FALSE(slot(1)->slot_occupied);
    EXPECT_EQ(slot(1)->best_plate_confidence, 0);
    EXPECT_FALSE(area(1)->area_highlight);
    EXPECT_FALSE(area(1)->area_overlap_highlight);
    // Drops the events so far, so that the silence of the next five passes and the single entry
    // after them can be checked by count.
    events.clear();
    Passes(5, kParked);
    EXPECT_TRUE(events.events().empty()) << "a new entry wait";
    Pass(kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
}

// The leave mirrors the entry: the wait starts on the first pass without the vehicle, five such
// passes cover 4 s, and the sixth reaches 5 s and reports.
TEST_F(ParkingPass, AVehicleGoneForTheLeaveWaitLeaves) {
    Bind({LeftLot()});
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, kParked);
    // Kept from the entry, because the leave has to carry the same entry time; that is what ties
    // the two events of one stay together.
    const uint64_t entry = events.events_of(PARKING_LOT)[0].data1.get<ParkingLotEventRecord>()->entry_time;
    Passes(5, kEmpty);  // leave wait from the first of them
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    EXPECT_TRUE(slot(1)->slot_occupied);
    Pass(kEmpty);
    ASSERT_EQ(statuses(), (std::vector<int32_t>{1, 2}));
    const auto left = events.events_of(PARKING_LOT)[1];
    EXPECT_EQ(left.value1, kCam);
    const ParkingLotEventRecord& r = *left.data1.get<ParkingLotEventRecord>();
    // A leave names the slot and the stay but no reading, so the plate has no value here, which is
    // different from a plate with an empty text.
    EXPECT_FALSE(r.plate.has_value());
    EXPECT_EQ(r.confidence, 0);
    EXPECT_EQ(r.area_id, 1u);
    EXPECT_EQ(r.entry_time, entry);
    EXPECT_EQ(r.extra, "");
    EXPECT_EQ(Decode(r.image).size(), frame.size()) << "the whole frame";
    // The same pixel that is blue in the entry's image has the frame's own colour here.
    EXPECT_NEAR(Decode(r.image).at<cv::Vec3b>(60, 140)[0], 90, 3) << "without a box";
    EXPECT_TRUE(left.data2.is<CSWrapperReturnResult>());
    EXPECT_FALSE(slot(1)->slot_occupied);
    // The stored plate box is cleared with the stay; an old box would otherwise take part in the
    // cover checks of the next vehicle.
    EXPECT_EQ(slot(1)->plate_box.width, 0);
    EXPECT_FALSE(area(1)->area_highlight);
    EXPECT_EQ(slot_lines(), (std::vector<std::string>{kEnterLine, "[PARKING LOT] car leave, area = 1, cam = 6"}));
}

// Each run of four passes covers 3 s, short of the 5 s waits. Together the runs are long enough
// for a leave or an overlap, so the test fails if a sighting in between does not set the waits
// back.
TEST_F(ParkingPass, FoundAgainDuringTheLeaveOrOverlapWaitStaysParked) {
    Bind({LeftLot()});
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, kParked);
    Passes(4, kEmpty);
    Pass(kParked);
    Passes(4, kEmpty);
    Passes(4, Scene{{}, {Car()}});
    Pass(kParked);
    Passes(4, Scene{{}, {Car()}});
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1})) << "no leave";
    EXPECT_TRUE(slot(1)->slot_occupied);
    EXPECT_FALSE(slot(1)->overlap_state) << "the overlap wait began anew";
}

// When an overlap begins, the slot's confidence is replaced by a marker value, which makes the
// plate be read again later. With a low minimum the marker already counts as good enough, so the
// first pass that sees the plate only resets the confidence to 0, and the reading follows on the
// next pass.
TEST_F(ParkingPass, AfterAnOverlapBelowTheMarkerTheReadingComesAPassLater) {
    Bind({LeftLot()});  // a minimum of 0.1, below the marker's value
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, kParked);
    Passes(6, Scene{{}, {Car()}});
    ASSERT_TRUE(slot(1)->overlap_state);
    Pass(kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    EXPECT_EQ(slot(1)->best_plate_confidence, 0);
    Pass(kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 1}));
}

// A parked plate that cannot be read while something stands over it: no leave, an overlap after
// the overlap wait, and once the plate shows again a new reading with the stay's entry time.
struct CoverCase {
    const char* name;
    Scene covered;
};
std::ostream& operator<<(std::ostream& os, const CoverCase& c) { return os << c.name; }
class Overlap : public ParkingFixture, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(Overlap, HoldsTheSlotAndReadsThePlateAgainAfterwards) {
    auto lot = LeftLot();
    // With 95 the first reading of 0.9 is accepted but too low, so the next pass reads again and
    // 0.96 settles it. The marker also lies below this minimum, which lets the reading after the
    // overlap come on the very pass that ends it.
    lot->AccuracyPercent = 95;
    Bind({lot});
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, kParked);
    Pass(Scene{{CarPlate(L"51A12345", 0.96f)}, {Car()}});
    ASSERT_EQ(statuses(), (std::vector<int32_t>{1, 1}));
    EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, 0.96f);
    // Five covered passes span 4 s, so the overlap must not have begun yet; the sixth reaches 5 s.
    Passes(5, GetParam().covered);
    EXPECT_FALSE(slot(1)->overlap_state);
    Pass(GetParam().covered);
    EXPECT_TRUE(slot(1)->overlap_state);
    EXPECT_TRUE(area(1)->area_overlap_highlight);
    // Ten more seconds, twice the leave wait, to show that a covered plate does not count as a
    // missing vehicle. The timer at 0 below shows that the leave wait is not running at all.
    Passes(10, GetParam().covered);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 1})) << "no leave while covered";
    EXPECT_EQ(slot(1)->leave_timer_start, 0u);
    Pass(Scene{{CarPlate(L"51A12345", 0.96f)}, {Car()}});
    EXPECT_FALSE(slot(1)->overlap_state);
    EXPECT_FALSE(area(1)->area_overlap_highlight);
    const auto entered = parking_events();
    ASSERT_EQ(entered.size(), 3u) << "read and reported again";
    EXPECT_EQ(entered[2].record->entry_time, entered[0].record->entry_time);
    EXPECT_EQ(slot_lines(), (std::vector<std::string>{kEnterLine, "[PARKING LOT] enter overlap, area = 1, cam = 6",
                                                      "[PARKING LOT] leave overlap, area = 1, cam = 6"}));
}

// The rows differ in what hides the plate. The kind of object does not matter, since one with 3 as
// its last number covers as well as a vehicle does, and a failed reading with the car still in
// place is handled like an unreadable plate.
INSTANTIATE_TEST_SUITE_P(
    Table, Overlap,
    ::testing::Values(CoverCase{"PlateUnreadable", {{}, {Car()}}},                           // its own box over the plate
                      CoverCase{"BusInFront", {{}, {{0, 100, 400, 300, 0}}}},                 // another vehicle over it
                      CoverCase{"SomethingElseInFront", {{{L"88C77777", 0.9f, 10, 400, 80, 24}}, {{100, 150, 300, 300, 3}}}},
                      CoverCase{"ReadingFails", {{}, {Car()}, true}}),
    [](const auto& i) { return std::string(i.param.name); });

// Whether an object over the plate box counts as covering it: it reaches over the plate's top-left
// 90 % and at least 10 px into it.
struct ReachCase {
    const char* name;
    ParkedObject object;
    bool covers;
};
std::ostream& operator<<(std::ostream& os, const ReachCase& c) { return os << c.name; }
class CoverReach : public ParkingFixture, public ::testing::WithParamInterface<ReachCase> {};

// The object is shown for six passes, just enough for a leave. If it covers the plate the entry
// stays the only event; if not, the leave follows as the second.
TEST_P(CoverReach, HoldsTheLeaveWait) {
    Bind({LeftLot()});
    Passes(6, kParked);  // plate box (110, 170, 80, 24)
    Passes(6, Scene{{}, {GetParam().object}});
    EXPECT_EQ(statuses().size(), GetParam().covers ? 1u : 2u);
}

// The limits follow from the box (110, 170, 80, 24). To the right it is 110 + 0.9 * 80 = 182, and
// downwards 170 + 0.9 * 24 = 191.6, so 191 covers and 192 does not. An object coming from the left
// must reach x 120 and one from above y 180. The tiny one spans 150 to 160 and 175 to 185, which
// meets all four limits without hiding the whole plate.
INSTANTIATE_TEST_SUITE_P(Table, CoverReach,
                         ::testing::Values(ReachCase{"LeftAt90Percent", {182, 0, 100, 300, 0}, true},
                                           ReachCase{"LeftBeyond90Percent", {183, 0, 100, 300, 0}, false},
                                           ReachCase{"TopAt90Percent", {0, 191, 300, 100, 0}, true},
                                           ReachCase{"TopBeyond90Percent", {0, 192, 300, 100, 0}, false},
                                           ReachCase{"RightEdgeTenIn", {0, 0, 120, 300, 0}, true},
                                           ReachCase{"RightEdgeNineIn", {0, 0, 119, 300, 0}, false},
                                           ReachCase{"BottomTenIn", {0, 0, 300, 180, 0}, true},
                                           ReachCase{"BottomNineIn", {0, 0, 300, 179, 0}, false},
                                           ReachCase{"TinyButOver", {150, 175, 10, 10, 3}, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Time spent covered does not count towards the leave. The first empty pass ends the overlap and
// starts the leave wait, so five of them cover 4 s and the sixth brings the leave.
TEST_F(ParkingPass, AnOverlapThatEndsWithoutTheVehicleStartsTheLeaveWait) {
    Bind({LeftLot()});
    Passes(6, kParked);
    Passes(6, Scene{{}, {Car()}});
    ASSERT_TRUE(slot(1)->overlap_state);
    Passes(5, kEmpty);
    EXPECT_FALSE(slot(1)->overlap_state);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    Pass(kEmpty);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(slot_lines(), (std::vector<std::string>{kEnterLine, "[PARKING LOT] enter overlap, area = 1, cam = 6",
                                                      "[PARKING LOT] leave overlap, area = 1, cam = 6",
                                                      "[PARKING LOT] car leave, area = 1, cam = 6"}));
}

TEST_F(ParkingPass, WaitsComeFromTheShape) {
    // The last three arguments are the entry, leave and overlap waits in seconds: 2, 3 and 1. They
    // are all different, so a mix-up between them would shift one of the steps below.
    Bind({Lot(1, {{0, 0}, {50, 0}, {50, 50}, {0, 50}}, 2, 3, 1)});
    Passes(2, kParked);
    EXPECT_TRUE(events.events().empty());
    Pass(kParked);  // 2 s
    Passes(1, Scene{{}, {Car()}});
    Pass(Scene{{}, {Car()}});  // covered for 1 s
    EXPECT_TRUE(slot(1)->overlap_state);
    // The leave wait starts on the first of these, so the three passes cover 2 s, and the next one
    // reaches 3 s.
    Passes(3, kEmpty);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    Pass(kEmpty);  // 3 s
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2}));
}

// The analysis does not depend on there being something to report: module and engine are each
// called once in all eight passes, although eight are more than an entry would need.
TEST_F(ParkingPass, ARectangleOrAnUnboundCameraReadsButReportsNothing) {
    auto rect = at::Rectangle(0, 0, 50, 50, {at::PARKING});
    rect->Id = 9;
    Bind({rect});
    Passes(8, kParked);
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(control->calls_of("detect_parking_lot").size(), 8u);
    EXPECT_EQ(Engine().analyzeCalls.size(), 8u);
}

TEST_F(ParkingPass, AModuleCountBeyondItsBlocksIsCut) {
    Bind({LeftLot()});
    {
        // The module's control block has its own lock, taken here so that both values change
        // together.
        std::lock_guard<std::mutex> g(control->lock);
        control->parking_answer_count = true;
        // The module now claims 4000 objects whatever it has written. The pass must limit the
        // count before it walks the results, or it would read past the end of them.
        control->parking_count = 4000;
    }
    Passes(6, kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    // A negative count must be harmless too: the empty passes still lead to the ordinary leave.
    control->parking_count = -7;
    Passes(6, kEmpty);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2}));
}

TEST_F(ParkingPass, AFailingModuleEndsThePassWithALogLineAndTheSlotsKeepTheirState) {
    Bind({LeftLot()});
    Passes(6, kParked);
    control->parking_throws = true;
    // Eight failing passes last longer than the leave wait. A failure is not taken for an empty
    // scene, so the slot stays occupied and no leave is sent.
    Passes(8, kEmpty);
    EXPECT_NE(zt::ReadLog().find("scripted parking failure\n"), std::string::npos) << zt::ReadLog();
    EXPECT_TRUE(slot(1)->slot_occupied);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
    bool free = false;
    MyCriticalSection& mainLock = cam().main_lock;
    // Tried from a second thread, because a re-entrant lock would let its owner in again and hide
    // that it was still held.
    std::thread other([&] {
        free = mainLock.TryEnter();
        // Given back at once, since the passes below need the lock and this thread is about to
        // end.
        if (free) mainLock.Leave();
    });
    // Joining before the check makes the other thread's write to free visible here.
    other.join();
    EXPECT_TRUE(free) << "main_lock given back";
    control->parking_throws = false;
    Passes(6, kEmpty);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2}));
}

}  // namespace

namespace {

TEST_F(ParkingPass, TheEnginesListIsCutToItsFourteenPlaces) {
    // The installed reader is shared by the whole program, so the present one is kept and put back
    // before the test ends.
    const parking_plates::Reader engine = parking_plates::Installed();
    // A reader giving more places than the engine has: the vehicle's plate lies in the 15th.
    parking_plates::Install({[](const cv::Mat&) {
                                 // Fourteen default entries fill the places that are looked at,
                                 // and the only plate that would fit the car comes after them.
                                 ParkingPlateList list(14);
                                 list.push_back({"51A12345", 0.9f, 110, 170, 80, 24});
                                 return std::optional<ParkingPlateList>(list);
                             },
                             engine.philippines});
    Bind({LeftLot()});
    // One pass more than an entry needs, so the silence is due to the cut list and not to a wait
    // still running.
    Passes(7, kParked);
    parking_plates::Install(engine);
    EXPECT_TRUE(events.events().empty());
}

// The client checks a parked vehicle out: it leaves at once with confidence 0; the vehicle still
// standing there enters anew after the entry wait and later leaves once.
TEST_F(ParkingPass, ACheckoutDuringAStay) {
    Bind({LeftLot()});
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord&) { a.boolValue = true; });
    Passes(6, kParked);
    const uint64_t firstEntry = parking_events()[0].record->entry_time;
    // Called between passes, the checkout sends its event straight away; no further pass is needed
    // and the leave wait does not apply.
    api.parking_lot_checkout_area(kCam, 1);
    auto e = parking_events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].value2, 2);
    EXPECT_EQ(e[1].record->confidence, 0);
    EXPECT_FALSE(e[1].record->plate.has_value());
    EXPECT_EQ(e[1].record->entry_time, firstEntry);
    Passes(5, kParked);
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2})) << "a new entry wait";
    Pass(kParked);
    // Six empty passes complete the leave wait once. The first stay must not produce a second
    // leave, which is why the full list of statuses is compared.
    Passes(6, kEmpty);
    e = parking_events();
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_GT(e[2].record->entry_time, firstEntry);
    EXPECT_EQ(e[3].record->entry_time, e[2].record->entry_time);
}

// The outside service reads the parked plates: one request before every report, and one per pass
// while the accepted confidence stays below the lot's minimum.
class OutsidePass : public ParkingFixture {
protected:
    // The settings have to be in place before Bind, after which the tests expect the camera's flag
    // for the outside service to be set. The base set-up comes first, so that its own preparations
    // do not undo them.
    void SetUp() override {
        ParkingFixture::SetUp();
        store.setting->anotherServerVASetting->DetectPlateByAnotherServer = true;
        store.setting->anotherServerVASetting->ServerAddress = "10.0.0.9";
        // This responder plays two parts: it answers as the outside service and, as the client,
        // accepts every entry. Leaves are not touched, as only status 1 is answered.
        events.set_responder([this](uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t, int32_t v2) {
            if (auto* request = d1.get<Zelmor_ALPR_Core::ExAnalyzeResultCS>();
                request && msg == DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC) {
                // The request brings the image of the plate in its countryCode field, as encoded
                // text. It is decoded before the answer is written into the same object.
                crops.push_back(Decode(request->countryCode));
                request->licensePlateNumber = answer;
                request->confidence = confidence;
            }
            if (auto* a = d2.get<CSWrapperReturnResult>(); a && msg == PARKING_LOT && v2 == 1) a->boolValue = true;
        });
    }
    // Gives the order of requests and reports in one list, which the separate lists by message
    // cannot show.
    std::vector<uint32_t> codes() const {
        std::vector<uint32_t> out;
        for (const auto& e : events.events())
            if (e.msg == PARKING_LOT || e.msg == DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC) out.push_back(e.msg);
        return out;
    }
    // The part before the bar becomes the record's plate and the part after it the record's extra.
    std::string answer = "51A12345|VIP";
    float confidence = 0.5f;
    std::vector<cv::Mat> crops;
};

TEST_F(OutsidePass, ARequestBeforeEveryReportAndOnePerPassBelowTheMinimum) {
    auto lot = LeftLot();
    lot->AccuracyPercent = 80;
    Bind({lot});
    ASSERT_TRUE(cam().useOtherServerVA.load());
    // Five of these passes only run the entry wait and ask nothing; the service is first asked on
    // the sixth, immediately before the report.
    Passes(6, kParked);
    Passes(2, kParked);  // 0.5 accepted, below 0.8: asked again on each pass, nothing better
    confidence = 0.9f;
    answer = "51A12345";
    Pass(kParked);
    Passes(2, kParked);  // 0.9 accepted: no more requests
    constexpr uint32_t kAsk = DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC;
    EXPECT_EQ(codes(), (std::vector<uint32_t>{kAsk, PARKING_LOT, kAsk, kAsk, kAsk, PARKING_LOT}));
    const auto e = parking_events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].record->plate, "51A12345");
    EXPECT_EQ(e[0].record->extra, "VIP");
    EXPECT_FLOAT_EQ(e[0].record->confidence, 0.5f);
    EXPECT_EQ(e[1].record->extra, "") << "an answer without a second field";
    EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, 0.9f);
    ASSERT_FALSE(crops.empty());
    // The crop reaches 100 px left, 70 up, 60 right and 110 down from the plate, so it is 80 + 160
    // = 240 wide and 24 + 180 = 204 high.
    EXPECT_EQ(crops[0].size(), cv::Size(240, 204)) << "around the plate (110, 170, 80, 24)";
    for (const auto& e20 : events.events_of(kAsk)) EXPECT_EQ((std::array{e20.value1, e20.value2}), (std::array{kCam, 0}));
}

// A stay must not be lost because the service is silent. The record's plate is then present but
// empty, whereas a leave's plate has no value.
TEST_F(OutsidePass, NoAnswerStillReportsTheEntry) {
    answer = "";
    confidence = 0;
    Bind({LeftLot()});
    Passes(6, kParked);
    const auto e = parking_events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].record->plate, "");
    EXPECT_EQ(e[0].record->extra, "");
    EXPECT_EQ(e[0].record->confidence, 0);
}

// The same text gives no entry when the plate is read locally, where one digit is not enough.
TEST_F(OutsidePass, OneDigitIsEnoughForAPlate) {
    Bind({LeftLot()});
    Passes(6, Scene{{CarPlate(L"A1BCDEFG")}, {Car()}});
    EXPECT_EQ(statuses(), (std::vector<int32_t>{1}));
}

}  // namespace

namespace {

// The camera's parking thread runs the pass over the frames the player pushes.
TEST_F(ParkingPass, TheParkingThreadEntersAVehicleOfThePushedFrames) {
    Bind({Lot(1, {{0, 0}, {50, 0}, {50, 50}, {0, 50}}, 0)});  // no entry wait
    cam().detect_parking_lot_entry = nullptr;                  // resolved by the thread's start
    {
        // The parking thread reads this answer while the test is running, so it is set under the
        // lock. It holds for every pass of this camera, unlike a list of answers that is used up.
        std::lock_guard<std::mutex> g(control->lock);
        control->parking_steady[kCam] = {Car()};
    }
    {
        std::lock_guard<std::mutex> g(Engine().lock);
        // How many frames the thread analyses before the entry is reported is not fixed, so plenty
        // of equal answers are laid out.
        for (int i = 0; i < 30; ++i) {
            S::Analysis a;
            S::Candidate c;
            c.box = {110, 170, 80, 24};
            S::Match m;
            m.text = L"51A12345";
            c.matches.push_back(m);
            a.candidates.push_back(c);
            Engine().script.push_back(a);
        }
    }
    // Each try pushes a fresh frame and then gives the thread 20 ms, because a single push could
    // come before the thread is ready. The wait gives up after 15 s.
    EXPECT_TRUE(zt::WaitUntil(
        [&] {
            api.push_detect(frame, kCam);
            platform::Sleep(20);
            return events.count(PARKING_LOT) > 0;
        },
        15000));
    // Clearing the camera's areas must also end its threads. After that the recorded events can be
    // read without another one arriving.
    api.clear_camera_area_info(kCam);
    EXPECT_FALSE(cam().has_threads());
    ASSERT_FALSE(events.events_of(PARKING_LOT).empty());
    EXPECT_EQ(events.events_of(PARKING_LOT)[0].data1.get<ParkingLotEventRecord>()->plate, "51A12345");
}

}  // namespace

namespace {

// The plate engine's Philippines mode reaches the pass: a six-character plate keeps its confidence.
struct CountryCase {
    // Both values run the same scene, so the mode alone accounts for the difference in confidence.
    bool philippines;
    float confidence;
};
std::ostream& operator<<(std::ostream& os, const CountryCase& c) { return os << (c.philippines ? "ph" : "vn"); }
class PassCountry : public ParkingFixture, public ::testing::WithParamInterface<CountryCase> {};

// Six characters are too few for a local reading to keep its confidence, except in Philippines
// mode. The entry is reported in both cases; only the confidence changes from 0 to 0.9.
TEST_P(PassCountry, ASixCharacterPlate) {
    simpleLPR->isPhilipinCountryCode = GetParam().philippines;
    Bind({LeftLot()});
    Passes(6, Scene{{CarPlate(L"ABC123")}, {Car()}});
    const auto e = parking_events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].record->plate, "ABC123");
    EXPECT_FLOAT_EQ(e[0].record->confidence, GetParam().confidence);
}

INSTANTIATE_TEST_SUITE_P(Table, PassCountry, ::testing::Values(CountryCase{false, 0}, CountryCase{true, 0.9f}));

}  // namespace
