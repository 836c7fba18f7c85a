// A camera's parking slots with the scripted module, the recording callback and the driven clock:
// the point rule of a slot, the binding of slots to the parking polygons across every change of
// the areas, the mode flags, the re-read rule, the client's checkout and the parking thread.
#include <set>

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "analytics/AnalyticsEventRecords.h"
#include "analytics/AnalyticsStore.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"
#include "support/TempDir.h"

namespace {

// One camera id serves the store, the api calls and the value1 expected in events, so a test that
// used another id in just one of these places would find no shapes or fail the check in listens().
constexpr int kCam = 8;

// The two edges of an axis count differently: x = 100 and y = 100 are inside, x = 0 and y = 0 are
// outside. The table fits 0 < x <= 100 and 0 < y <= 100, so (100,100) is in and (0,0) is out.
struct PointCase {
    int x, y;
    bool inside;
};
std::ostream& operator<<(std::ostream& os, const PointCase& c) { return os << "(" << c.x << "," << c.y << ")"; }
class SlotPoints : public ::testing::TestWithParam<PointCase> {};

TEST_P(SlotPoints, EvenOddOverTheSquare) {
    DetectParkingLotAreaInfo slot;
    slot.polygon = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    slot.polygon_size = 4;
    // The last two arguments, 999 and 999, lie far outside the square, so the true cases can hold
    // only if the first two decide. At (50,50) the result is true although (999,999) is not in the
    // slot.
    EXPECT_EQ(slot.contains_plate(GetParam().x, GetParam().y, 999, 999), GetParam().inside);
    EXPECT_FALSE(DetectParkingLotAreaInfo().contains_plate(GetParam().x, GetParam().y, 0, 0)) << "a slot without points";
}

INSTANTIATE_TEST_SUITE_P(Square, SlotPoints,
                         ::testing::Values(PointCase{50, 50, true}, PointCase{100, 50, true}, PointCase{50, 100, true},
                                           PointCase{100, 100, true}, PointCase{0, 50, false}, PointCase{50, 0, false},
                                           PointCase{0, 0, false}, PointCase{101, 50, false}));

struct Store : at::ParkingStore {
    Store() : at::ParkingStore(kCam) {}
};

// Coordinates are percentages of the frame. In the 1000 x 1000 frame that Set uses, a width of 5
// becomes 50 pixels. Passing x = 10 puts the lot at 10 to 15 percent, clear of the default one at
// 0 to 5. The listen text goes into StrVal2, which comes back as data1 of the listen event.
VAShapeRef Lot(int64_t id, const std::string& listen = "", double x = 0) {
    auto s = at::Polygon({{x, 0}, {x + 5, 0}, {x + 5, 5}, {x, 5}}, {at::PARKING});
    s->Id = id;
    s->StrVal2 = listen;
    s->ScanTime = 200;
    return s;
}

class Slots : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, so whatever TearDown
    // undoes must tolerate a setup that stopped half way.
    void SetUp() override {
        zt::UseTestSettings(dir.path(), false);
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
        platform::UseManualClock(&clock);
        events.install();
    }
    // These three are process-wide, so leaving one set would carry over into the next test. The
    // clock must be detached here because the platform holds a pointer to a fixture member that is
    // about to be destroyed.
    void TearDown() override {
        RecordingCallback::uninstall();
        platform::UseManualClock(nullptr);
        GlobalProvider::IsJapaneseCountryCode = false;
    }
    // The camera's shapes, in the store and set as its areas.
    void Set(std::initializer_list<VAShapeRef> shapes) {
        // The store comes first because binding looks each shape up there by camera. A shape given
        // only to the api would leave its slot free, as the hidden shape in a later test does.
        store.setting->VaShapes = std::make_shared<std::vector<VAShapeRef>>(shapes);
        api.set_camera_area_info(at::Shapes(shapes), kCam, 1000, 1000, 0);
    }
    DetectResultCameraData& cam() { return *api.camera_data(kCam); }
    // Returns a pointer into the camera's own slot array, or null when no slot carries the id.
    // Free slots hold area_id 0, so 0 is no use as a lot id. Look the slot up again after a new
    // Set, since a lot may then be gone or sit elsewhere.
    DetectParkingLotAreaInfo* slot(int64_t id) {
        for (auto& s : cam().parking_slots)
            if (s.area_id == id) return &s;
        return nullptr;
    }
    // Each pair is the event's value2 and the lot id from data2, with -1 when data2 holds no id.
    // The tests expect 1 for a bound lot, 2 for a lot whose polygon is gone and 3 with id 0 for a
    // cleared camera.
    std::vector<std::pair<int32_t, int64_t>> listens() {
        std::vector<std::pair<int32_t, int64_t>> out;
        for (const auto& e : events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA)) {
            EXPECT_EQ(e.value1, kCam);
            out.emplace_back(e.value2, e.data2.get<int64_t>() ? *e.data2.get<int64_t>() : -1);
        }
        return out;
    }
    using Listens = std::vector<std::pair<int32_t, int64_t>>;

    TempDir dir;
    Store store;
    platform::ManualClock clock;
    // Declared after the store and the clock, so it is destroyed before them and does not outlive
    // what its camera data may still use.
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
    RecordingCallback events;
};

TEST_F(Slots, WaitsAndToleranceFromTheShape) {
    auto set = Lot(1);
    set->IntVal1 = 7;
    set->IntVal2 = 8;
    set->IntVal3 = 9;
    set->IntVal4 = 15;
    set->MinObjWidth = 10;
    set->MinObjHeight = 20;
    set->AccuracyPercent = 70;
    Set({Lot(2), set});
    // Three sources of values are told apart: an unbound slot has a tolerance of 30, a bound lot
    // with unset IntVals gets 20, and lot 1 gets its own 15. The waits are 5 seconds in the first
    // two.
    const DetectParkingLotAreaInfo fresh;
    EXPECT_EQ((std::array{fresh.enter_seconds, fresh.leave_seconds, fresh.overlap_seconds, fresh.position_tolerance_px}),
              (std::array{5, 5, 5, 30}));
    ASSERT_TRUE(slot(1) && slot(2));
    const auto& u = *slot(2);
    EXPECT_EQ((std::array{u.enter_seconds, u.leave_seconds, u.overlap_seconds, u.position_tolerance_px}),
              (std::array{5, 5, 5, 20}));
    const auto& s = *slot(1);
    EXPECT_EQ((std::array{s.enter_seconds, s.leave_seconds, s.overlap_seconds, s.position_tolerance_px}),
              (std::array{7, 8, 9, 15}));
    // Object sizes are percentages of the frame too: 10 percent of 1000 gives 100 and 20 percent
    // of 1000 gives 200. The score below is a fraction, so 70 becomes 0.7.
    EXPECT_EQ((std::array{s.min_vehicle_width, s.min_vehicle_height}), (std::array{100, 200}));
    EXPECT_FLOAT_EQ(s.min_plate_score, 0.7f);
    EXPECT_TRUE(s.slot_configured);
    EXPECT_EQ(s.polygon, (std::vector<cv::Point>{{0, 0}, {50, 0}, {50, 50}, {0, 50}}));
    // Lot() asks for a ScanTime of 200 ms, which is below the one-second floor of the parking
    // period.
    EXPECT_EQ(cam().parking_period_ms.load(), 1000) << "raised to a second";
    EXPECT_EQ(cam().parking_result_blocks.size(), 10u);
}

TEST_F(Slots, ListenAtEveryBindingAndRemovedWhenGone) {
    Set({Lot(1, "gate A"), Lot(2, "gate B", 10)});
    // The vehicle is written straight into the slot, so the next Set shows whether rebinding
    // resets the state of a lot that remains.
    slot(2)->slot_occupied = true;
    slot(2)->entry_time_ticks = 77;
    const auto first = events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(*first[0].data1.get<std::string>(), "gate A");
    EXPECT_EQ(*first[1].data1.get<std::string>(), "gate B");
    events.clear();
    Set({Lot(2, "gate B", 10)});
    // The second Set passes a new shape object with id 2, so the slot is matched by id and not by
    // pointer. Lot 1's removal is reported before lot 2 is announced again, and lot 2 is announced
    // although it was bound already.
    EXPECT_EQ(listens(), (Listens{{2, 1}, {1, 2}}));
    EXPECT_EQ(events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA)[0].data1.empty(), true);
    EXPECT_EQ(slot(1), nullptr);
    ASSERT_NE(slot(2), nullptr);
    EXPECT_TRUE(slot(2)->slot_occupied) << "a slot that stays bound keeps its vehicle";
    EXPECT_EQ(slot(2)->entry_time_ticks, 77);
    events.clear();
    Set({});
    EXPECT_EQ(listens(), (Listens{{2, 2}})) << "the last polygon removed frees its slot";
    EXPECT_EQ(slot(2), nullptr);
}

TEST_F(Slots, ClearingTheCameraSaysSoOnce) {
    Set({Lot(1, "gate A")});
    events.clear();
    api.clear_camera_area_info(kCam);
    // Clearing sends one event for the camera with id 0 instead of a removal for lot 1, unlike
    // Set({}), which reports the lot as (2, id).
    EXPECT_EQ(listens(), (Listens{{3, 0}}));
}

TEST_F(Slots, TenSlotsAndOnlyParkingPolygons) {
    std::vector<VAShapeRef> shapes;
    for (int i = 1; i <= 11; ++i) shapes.push_back(Lot(i, "lot"));
    // The rectangle has the parking behaviour but the wrong type, and the zone is a polygon with
    // another behaviour. A slot needs both the type and the behaviour.
    auto rect = at::Rectangle(0, 0, 10, 10, {at::PARKING});
    rect->Id = 50;
    auto zone = at::Polygon({{0, 0}, {5, 0}, {5, 5}}, {at::ENTER});
    zone->Id = 51;
    shapes.push_back(rect);
    shapes.push_back(zone);
    store.setting->VaShapes = std::make_shared<std::vector<VAShapeRef>>(shapes);
    api.set_camera_area_info(std::make_shared<VAShapeList>(shapes), kCam, 1000, 1000, 0);
    for (int i = 1; i <= 10; ++i) EXPECT_NE(slot(i), nullptr) << i;
    EXPECT_EQ(slot(11), nullptr) << "the eleventh polygon is not watched";
    EXPECT_EQ(slot(50), nullptr);
    EXPECT_EQ(slot(51), nullptr);
    EXPECT_EQ(listens().size(), 10u);
    EXPECT_TRUE(cam().parking_enabled.load());
}

TEST_F(Slots, ARectangleStartsTheThreadAndBindsNothing) {
    auto rect = at::Rectangle(0, 0, 10, 10, {at::PARKING});
    rect->Id = 50;
    Set({rect});
    for (const auto& s : cam().parking_slots) EXPECT_EQ(s.area_id, 0);
    // The parking area alone starts no thread at this point; the test hands in a frame first and
    // then looks for the threads. The Mat takes rows before columns, so this is 64 wide and 48
    // high.
    api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
    EXPECT_TRUE(cam().has_threads());
    api.clear_camera_area_info(kCam);
    EXPECT_FALSE(cam().has_threads());
}

TEST_F(Slots, AShapeMissingFromTheStoreLeavesItsSlotFree) {
    // Id 1 is still among the areas given to the api but the store does not return it. Lot 2
    // therefore lands in index 0, and only lot 2 is announced.
    store.hidden = {1};
    Set({Lot(1, "a"), Lot(2, "b", 10)});
    EXPECT_EQ(slot(1), nullptr);
    ASSERT_NE(slot(2), nullptr);
    EXPECT_TRUE(slot(2)->slot_configured);
    EXPECT_EQ(&cam().parking_slots[0], slot(2)) << "the freed slot is taken by the next polygon";
    EXPECT_EQ(listens(), (Listens{{1, 2}}));
}

TEST_F(Slots, WithoutSettingsNothingIsBound) {
    store.setting = nullptr;
    api.set_camera_area_info(at::Shapes({Lot(1, "a")}), kCam, 1000, 1000, 0);
    EXPECT_EQ(slot(1), nullptr);
    EXPECT_TRUE(events.events().empty());
}

struct RereadCase {
    const char* name;
    uint64_t passAgoMs;  // 0: never visited by a pass
    bool occupied;
    float after;
};
std::ostream& operator<<(std::ostream& os, const RereadCase& c) { return os << c.name; }
class Reread : public Slots, public ::testing::WithParamInterface<RereadCase> {};

TEST_P(Reread, AnOldPassAsksForANewReading) {
    Set({Lot(1)});
    DetectParkingLotAreaInfo& s = *slot(1);
    s.slot_occupied = GetParam().occupied;
    s.best_plate_confidence = 0.9f;
    // The tick is stored before the clock moves, so the second Set sees a pass exactly passAgoMs
    // old. With 0 the slot keeps tick 0, which stands for no pass at all, and not for a very old
    // one.
    s.last_pass_tick = GetParam().passAgoMs ? clock.tick() : 0;
    clock.advance(GetParam().passAgoMs);
    Set({Lot(1)});
    EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, GetParam().after);
}

// The limit is strict: a pass 5000 ms old keeps 0.9 and one 5001 ms old turns the confidence into
// the marker. An empty slot keeps its value even after 9000 ms, as there is no vehicle to read
// again.
INSTANTIATE_TEST_SUITE_P(Cases, Reread,
                         ::testing::Values(RereadCase{"After5001", 5001, true, reread_marker},
                                           RereadCase{"At5000", 5000, true, 0.9f},
                                           RereadCase{"NeverPassed", 0, true, 0.9f},
                                           RereadCase{"NoVehicle", 9000, false, 0.9f}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ModeCase {
    const char* name;
    bool otherServer;
    const char* address;
    bool japanese;
    const char* line;
    bool lpr, other;
};
std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }
class Modes : public Slots, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, FlagsAndTheirLine) {
    const ModeCase& c = GetParam();
    store.setting->anotherServerVASetting->DetectPlateByAnotherServer = c.otherServer;
    store.setting->anotherServerVASetting->ServerAddress = c.address;
    GlobalProvider::IsJapaneseCountryCode = c.japanese;
    Set({Lot(1)});
    EXPECT_NE(zt::ReadLog().find(c.line), std::string::npos) << zt::ReadLog();
    EXPECT_EQ(cam().useLPRServer.load(), c.lpr);
    EXPECT_EQ(cam().useOtherServerVA.load(), c.other);
}

// Another server counts only when it is switched on and has an address. The Japanese setting turns
// on both flags, but a usable other server takes the LPR flag away again: with both, useLPRServer
// is false and useOtherServerVA is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    ::testing::Values(ModeCase{"OtherServer", true, "1.2.3.4", false, "useLPRServer: False, useOtherServerVA: True", false, true},
                      ModeCase{"NoAddress", true, "", false, "useLPRServer: False, useOtherServerVA: False", false, false},
                      ModeCase{"Japanese", false, "", true, "useLPRServer: True, useOtherServerVA: True", true, true},
                      ModeCase{"JapaneseWithServer", true, "1.2.3.4", true, "useLPRServer: False, useOtherServerVA: True", false, true},
                      ModeCase{"Neither", false, "1.2.3.4", false, "useLPRServer: False, useOtherServerVA: False", false, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Slots, CheckoutOfAParkedVehicle) {
    Set({Lot(1), Lot(2, "", 10)});
    DetectParkingLotAreaInfo& s = *slot(2);
    s.slot_occupied = true;
    s.entry_time_ticks = 638000000000000000;
    s.best_plate_confidence = 0.8f;
    s.plate_box = {1, 2, 3, 4};
    // Index 1 is lot 2, the second shape passed to Set. Both highlights are raised so that the
    // checkout has something to switch off.
    cam().area_infos[1].area_highlight = cam().area_infos[1].area_overlap_highlight = true;
    events.clear();
    api.parking_lot_checkout_area(kCam, 3);
    api.parking_lot_checkout_area(kCam, 1);
    EXPECT_TRUE(events.events().empty()) << "an unknown id and a slot without vehicle";
    api.parking_lot_checkout_area(kCam, 2);
    api.parking_lot_checkout_area(kCam, 2);
    const auto leaves = events.events_of(PARKING_LOT);
    ASSERT_EQ(leaves.size(), 1u) << "a second checkout finds the slot free";
    EXPECT_EQ(leaves[0].value1, kCam);
    EXPECT_EQ(leaves[0].value2, 2);
    const auto* r = leaves[0].data1.get<ParkingLotEventRecord>();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->plate.has_value());
    EXPECT_EQ(r->confidence, 0.0f);
    EXPECT_EQ(r->area_id, 2u);
    EXPECT_EQ(r->entry_time, 638000000000000000u);
    EXPECT_EQ(r->extra, "");
    EXPECT_EQ(r->image, "");
    EXPECT_EQ(r->tick, clock.tick());
    // data2 carries a result object even for a leave, so a callback can read it in the same way
    // for each PARKING_LOT event seen here.
    EXPECT_TRUE(leaves[0].data2.is<CSWrapperReturnResult>());
    EXPECT_FALSE(s.slot_occupied);
    EXPECT_EQ(s.plate_box.width, 0);
    EXPECT_EQ(s.entry_time_ticks, 638000000000000000) << "kept for the stay's record";
    EXPECT_FALSE(cam().area_infos[1].area_highlight);
    EXPECT_FALSE(cam().area_infos[1].area_overlap_highlight);
}

// The parking thread runs its pass once per period, a second at least, over the frames handed in.
TEST(ParkingThread, OnePassPerPeriod) {
    // This test runs on the real clock, because a manual one would not move while the thread
    // waits. Three passes a second apart need a little over two seconds, which the 8000 ms limit
    // leaves room for.
    Store store;
    ImageProcessing_API api;
    ASSERT_NE(at::LoadScripted(api), nullptr);
    store.setting->VaShapes = std::make_shared<std::vector<VAShapeRef>>(std::vector<VAShapeRef>{Lot(1)});
    api.set_camera_area_info(at::Shapes({Lot(1)}), kCam, 64, 48, 0);
    DetectResultCameraData& cam = *api.camera_data(kCam);
    std::vector<uint64_t> ticks;
    ASSERT_TRUE(zt::WaitUntil([&] {
        api.push_detect(cv::Mat(48, 64, CV_8UC3), kCam);
        const uint64_t t = cam.parking_pass_tick.load();
        // The tick is 0 until the first pass has run, and the poll every 5 ms sees the same tick
        // many times, so only a new non-zero value is recorded.
        if (t && (ticks.empty() || ticks.back() != t)) ticks.push_back(t);
        platform::Sleep(5);
        return ticks.size() >= 3;
    }, 8000));
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 1000u);
    api.clear_camera_area_info(kCam);
    EXPECT_FALSE(cam.has_threads());
}

}  // namespace
