// The windows in which the parking pass lets go of main_lock (the plate reading and the client's
// callbacks): a binding or a checkout that changes the slot meanwhile never receives the answer
// meant for the slot as it was.
#include <algorithm>
#include <atomic>
#include <thread>

#include "ParkingPassSupport.h"

using namespace pp;

namespace {

const Scene kParked{{CarPlate()}, {Car()}};
const Scene kBetter{{CarPlate(L"51A12345", 0.96f)}, {Car()}};
// A lot elsewhere in the frame, which takes over the freed slot.
VAShapeRef OtherLot() { return Lot(2, {{60, 60}, {90, 60}, {90, 90}, {60, 90}}); }

enum class Change { Rebind, RebindTheSameLot, Checkout };
struct RaceCase {
    const char* name;
    Change change;
    int atEntry;  // which ENTER of the stay the change comes in (1: the entry, 2: the next reading)
    bool gone;    // the client also answers that the vehicle is gone
};
std::ostream& operator<<(std::ostream& os, const RaceCase& c) { return os << c.name; }
class Race : public ParkingFixture, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Race, TheAnswerNeverReachesAChangedSlot) {
    const RaceCase& c = GetParam();
    auto lot = LeftLot();
    lot->AccuracyPercent = 95;  // 0.9 at the entry asks for a better reading
    Bind({lot});
    int entries = 0;
    answer_entries([&](CSWrapperReturnResult& a, const ParkingLotEventRecord&) {
        a.boolValue = true;
        if (++entries != c.atEntry) return;
        a.boolValue2 = c.gone;
        switch (c.change) {
        case Change::Rebind: Rebind({OtherLot()}); break;
        case Change::RebindTheSameLot: Rebind({lot}); break;
        case Change::Checkout: api.parking_lot_checkout_area(kCam, 1); break;
        }
    });
    Passes(6, kParked);
    if (c.atEntry == 2) Pass(kBetter);
    ASSERT_EQ(entries, c.atEntry);
    const std::string dropped = "[PARKING LOT] answer dropped, the slot changed meanwhile, area = 1, cam = 6";
    EXPECT_EQ(slot_lines().back(), dropped);
    for (const auto& e : parking_events())
        EXPECT_FALSE(e.msg == PARKING_LOT_LISTEN_CHECKOUT_CAMERA && e.value2 == 4) << "no vehicle was dropped";
    const DetectParkingLotAreaInfo& s = cam().parking_slots[0];
    EXPECT_EQ(s.best_plate_confidence, 0) << "the answer's confidence went nowhere";
    switch (c.change) {
    case Change::Rebind:
        EXPECT_EQ(s.area_id, 2);
        EXPECT_FALSE(s.slot_occupied);
        EXPECT_FALSE(area(2)->area_highlight);
        break;
    case Change::RebindTheSameLot:
        // The stay goes on; its reading is taken again on the next pass.
        EXPECT_TRUE(s.slot_occupied);
        Pass(kBetter);
        EXPECT_EQ(entries, c.atEntry + 1);
        EXPECT_FLOAT_EQ(slot(1)->best_plate_confidence, 0.96f);
        break;
    case Change::Checkout:
        EXPECT_FALSE(s.slot_occupied);
    {
        const auto st = statuses();
        EXPECT_EQ(std::count(st.begin(), st.end(), 2), 1) << "the checkout's leave";
    }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Race,
                         ::testing::Values(RaceCase{"RebindAtEntry", Change::Rebind, 1, false},
                                           RaceCase{"CheckoutAtEntry", Change::Checkout, 1, false},
                                           RaceCase{"RebindTheSameLotAtEntry", Change::RebindTheSameLot, 1, false},
                                           RaceCase{"RebindAtABetterReading", Change::Rebind, 2, false},
                                           RaceCase{"RebindThenGone", Change::Rebind, 2, true},
                                           RaceCase{"CheckoutThenGone", Change::Checkout, 2, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The client's threads change the slots while the parking thread runs its passes: the sanitizer
// builds watch the shared slots; every event names a lot that was bound.
class ParkingThreads : public ParkingFixture {};

TEST_F(ParkingThreads, PassesWhileTheClientChecksOutAndRebinds) {
    auto quick = [](int64_t id, std::initializer_list<std::pair<double, double>> pts) { return Lot(id, pts, 0, 0, 0); };
    const auto left = quick(1, {{0, 0}, {50, 0}, {50, 50}, {0, 50}});
    const auto both = quick(3, {{0, 0}, {60, 0}, {60, 60}, {0, 60}});
    store.setting->VaShapes = std::make_shared<std::vector<VAShapeRef>>(std::vector<VAShapeRef>{left, both});
    Bind({left, both});
    {
        std::lock_guard<std::mutex> g(control->lock);
        control->parking_steady[kCam] = {Car()};
    }
    answer_entries([](CSWrapperReturnResult& a, const ParkingLotEventRecord& r) {
        a.boolValue = true;
        a.boolValue2 = r.tick % 3 == 0;
    });
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; !done.load(); ++i) {
            api.parking_lot_checkout_area(kCam, 1 + 2 * (i % 2));
            if (i % 5 == 0)
                api.set_camera_area_info(at::Shapes(i % 10 ? std::initializer_list<VAShapeRef>{left, both}
                                                           : std::initializer_list<VAShapeRef>{both}),
                                         kCam, kWidth, kHeight, 0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 150; ++i) {
        {
            std::lock_guard<std::mutex> g(Engine().lock);
            S::Analysis a;
            S::Candidate cand;
            cand.box = {110, 170, 80, 24};
            S::Match m;
            m.text = L"51A12345";
            m.confidence = 0.9f;
            cand.matches.push_back(m);
            a.candidates.push_back(cand);
            Engine().script.push_back(a);
        }
        cam().detect_parking_lot_proc();
        clock.advance(i % 4 == 0 ? 0 : 700);
    }
    done = true;
    client.join();
    size_t parked = 0;
    for (const auto& e : parking_events()) {
        if (e.msg != PARKING_LOT) continue;
        ++parked;
        EXPECT_TRUE(e.record->area_id == 1u || e.record->area_id == 3u) << e.record->area_id;
    }
    EXPECT_GT(parked, 0u);
    DetectResultCameraData& c = cam();  // camera_data takes area_lock: never under main_lock
    SmartLocker l(c.main_lock);
    for (const auto& s : c.parking_slots)
        if (s.slot_occupied) EXPECT_TRUE(s.area_id == 1 || s.area_id == 3);
}

}  // namespace
