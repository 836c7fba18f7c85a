// The area rules of a camera, driven with crafted results: zone entries and their events, counting
// lines, the memory of fired events, and what a rebuild of the areas keeps.
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "base/Console.h"
#include "support/RecordingCallback.h"
#include "support/LiveSupport.h"
#include "support/TempDir.h"

namespace {

constexpr int kCam = 3;
constexpr int kSize = 1000;  // frames of 1000 x 1000: one percent is ten pixels

// Each test sets the camera's areas with areas(), feeds crafted detections one at a time with
// see(), then reads the recorded events, the per-track area states, the line counts or the console
// text. No image or model is involved, because see() hands its result straight to the camera's
// track().
class AreaRules : public ::testing::Test {
protected:
    void SetUp() override {
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
        events.install();
        console::SetConsoleStream(progress);
    }
    // The console is detached before the file is closed, so nothing can print to a closed stream.
    void TearDown() override {
        console::SetConsoleStream(nullptr);
        std::fclose(progress);
        RecordingCallback::uninstall();
    }

    DetectResultCameraData& cam() { return *api.camera_data(kCam); }

    // The buffers are made here under main_lock, the lock see() also holds around track(). Call
    // this before see(); calling it again replaces the areas while the track records in slots
    // carry on.
    void areas(std::shared_ptr<VAShapeList> shapes) {
        api.set_camera_area_info(shapes, kCam, kSize, kSize, 0);
        DetectResultCameraData& c = cam();
        SmartLocker l(c.main_lock);
        c.make_buffers();
    }

    // Object `id` (a track of its own) seen with its centre at (x, y).
    void see(int id, int x, int y, int classId = 2) {
        YoloDetectResult r = at::Centred(x, y, classId, id);
        // Ids get slots in order of first sight, so the first object of a test is
        // track_results[0], which the tests rely on. Slot numbers wrap at kTrackCount, and a
        // newcomer then takes over an older record.
        auto [it, fresh] = slots.try_emplace(id, int(slots.size()));
        TrackResult& t = cam().track_results[it->second % kTrackCount];
        // Only a new id resets its record. Later sightings must find the area states left by
        // earlier ones, or no entry or crossing could be recognised.
        if (fresh) {
            t.reset();
            t.track_id = id;
        }
        r.track_result = &t;
        DetectResultCameraData& c = cam();
        SmartLocker l(c.main_lock);
        c.track(r);
    }

    size_t entries() const { return events.count(IMAGE_PROCESSING_DETECT_RESULT); }
    // Returns everything printed so far. The flush and rewind are needed to switch the stream from
    // writing to reading, and the final seek lets later output append.
    std::string progress_text() {
        std::fflush(progress);
        std::rewind(progress);
        std::string s;
        char buf[512];
        while (std::fgets(buf, sizeof buf, progress)) s += buf;
        std::fseek(progress, 0, SEEK_END);
        return s;
    }

    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
    RecordingCallback events;
    FILE* progress = std::tmpfile();
    std::map<int, int> slots;
};

TEST_F(AreaRules, AnEntryRaisesOneEventAndReentryNone) {
    // The zone begins at 10 percent, pixel 100, on both axes, so (50, 50) lies outside it and
    // (250, 250) inside.
    auto zone = at::Rectangle(10, 10, 30, 30, {at::ENTER, at::LEAVE});
    zone->Id = 777;
    areas(at::Shapes({zone}));
    see(200000017, 50, 50);
    see(200000017, 250, 250);
    ASSERT_EQ(entries(), 1u);
    const auto e = events.events_of(IMAGE_PROCESSING_DETECT_RESULT)[0];
    ASSERT_NE(e.data1.get<int64_t>(), nullptr);
    EXPECT_EQ(*e.data1.get<int64_t>(), 777);
    EXPECT_TRUE(e.data2.empty());
    EXPECT_EQ(e.value1, kCam);
    EXPECT_EQ(e.value2, 0);
    see(200000017, 50, 50);   // out
    see(200000017, 250, 250);  // in again
    EXPECT_EQ(entries(), 1u) << "the entry of this identity into this zone already fired";
    EXPECT_EQ(cam().track_results[0].area_states[0], LEFT) << "and the state stays";
}

struct BehaviourCase {
    const char* name;
    std::vector<BEHAVIOR_ENUM> behaviours;
    size_t events;
};
// GoogleTest prints a parameter through this operator, so failures show the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const BehaviourCase& c) { return os << c.name; }
class ZoneBehaviours : public AreaRules, public ::testing::WithParamInterface<BehaviourCase> {};

// The single sighting is already inside the zone, with none outside before it. That alone counts
// as an entry, also for a zone that has only LEAVE.
TEST_P(ZoneBehaviours, OnlyEnteringAndLeavingZonesRaiseEvents) {
    auto zone = at::Rectangle(10, 10, 30, 30, {});
    zone->Behaviors = std::make_shared<std::vector<BEHAVIOR_ENUM>>(GetParam().behaviours);
    // A counting line elsewhere keeps tracking on whatever the zone's behaviours.
    areas(at::Shapes({zone, at::Line({0, 90}, {100, 90})}));
    // With tracking off no event could fire, and the cases expecting 0 would pass for the wrong
    // reason.
    ASSERT_TRUE(cam().tracking_enabled.load());
    see(1, 250, 250);
    EXPECT_EQ(entries(), GetParam().events);
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ZoneBehaviours,
                         ::testing::Values(BehaviourCase{"Enter", {at::ENTER}, 1}, BehaviourCase{"Leave", {at::LEAVE}, 1},
                                           BehaviourCase{"Passing", {at::PASSING}, 0},
                                           BehaviourCase{"StandIn", {at::STAND}, 0}, BehaviourCase{"Crowd", {at::CROWD}, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(AreaRules, WithoutTrackingNothingRuns) {
    areas(at::Shapes({at::Rectangle(10, 10, 30, 30, {at::ENTER})}));
    // Cleared after areas(), so that setting the areas cannot turn it on again.
    cam().tracking_enabled = false;
    see(1, 250, 250);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(cam().track_results[0].area_states[0], NO_STATE);
}

TEST_F(AreaRules, LeavingRecordsTheStateWithoutAnEvent) {
    areas(at::Shapes({at::Rectangle(10, 10, 30, 30, {at::LEAVE})}));
    see(1, 250, 250);
    see(1, 800, 800);
    // The one event comes from the first sighting inside; moving out to (800, 800) adds none.
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(cam().track_results[0].area_states[0], LEFT);
}

struct PathCase {
    const char* name;
    std::vector<int> ys;  // centre heights of one object at x 500, frame after frame
    int count;
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
class CountingLine : public AreaRules, public ::testing::WithParamInterface<PathCase> {};

// A line across the frame at y 500 from left to right: its entry side is above it (y < 500).
TEST_P(CountingLine, CountsPassagesFromTheEntrySide) {
    areas(at::Shapes({at::Line({0, 50}, {100, 50})}));
    // With the line at y 500, the path 300, 700 goes from the entry side to the leave side and
    // counts once. Starting at 700 gives 0, and repeating the passage with the same id does not
    // count again.
    for (int y : GetParam().ys) see(200000017, 500, y);
    EXPECT_EQ(cam().area_infos[0].crossing_count, GetParam().count);
    EXPECT_EQ(cam().area_infos[0].area_highlight, GetParam().count > 0);
    const std::string text = progress_text();
    // The expected text contains the id given to see() above, so the two must change together.
    EXPECT_EQ(text.find("cross_line 200000017, 0, 200000017, 0\n") != std::string::npos, GetParam().count > 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, CountingLine,
                         ::testing::Values(PathCase{"EntryThenLeave", {300, 700}, 1},
                                           PathCase{"LeaveThenEntry", {700, 300}, 0},
                                           PathCase{"BackAndForthAfterwards", {300, 700, 300, 700, 300, 700}, 1},
                                           PathCase{"StaysOnTheEntrySide", {300, 400, 450}, 0},
                                           PathCase{"NeverNearTheLine", {}, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(AreaRules, AFiredPairFiresAgainOnceItsRecordIsReused) {
    areas(at::Shapes({at::Rectangle(10, 10, 30, 30, {at::ENTER, at::LEAVE})}));
    see(1, 250, 250);
    see(1, 800, 800);
    // These are kTriggerCount new ids, each firing once. With 300 records, ids 2 to 301 bring the
    // total to 301 events, and the return of id 1 makes 302. Id 1 was moved out beforehand so that
    // its return is an entry.
    for (int id = 2; id <= kTriggerCount + 1; ++id) see(id, 250, 250);
    EXPECT_EQ(entries(), size_t(kTriggerCount + 1));
    see(1, 250, 250);
    EXPECT_EQ(entries(), size_t(kTriggerCount + 2)) << "300 newer pairs reused the record of the first";
}

struct RebuildCase {
    const char* name;
    bool sameLine;
    int count;
};
std::ostream& operator<<(std::ostream& os, const RebuildCase& c) { return os << c.name; }
class AreaRebuild : public AreaRules, public ::testing::WithParamInterface<RebuildCase> {};

// An object on the entry side of the line at position 0; then the areas are set again.
TEST_P(AreaRebuild, AStateStaysOnlyWithItsArea) {
    auto line = at::Line({0, 50}, {100, 50});
    line->Id = 1;
    areas(at::Shapes({line}));
    see(5, 500, 300);
    auto next = at::Line({0, 20}, {100, 20});  // its leave side holds y 300
    next->Id = GetParam().sameLine ? 1 : 2;
    areas(at::Shapes({next}));
    see(5, 500, 300);
    EXPECT_EQ(cam().area_infos[0].crossing_count, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Cases, AreaRebuild,
                         ::testing::Values(RebuildCase{"SameAreaKeepsItsState", true, 1},
                                           RebuildCase{"AnotherAreaStartsAfresh", false, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(AreaRules, AreasBeyondTheTrackedPositionsTakeNoPart) {
    TempDir dir;
    zt::UseTestSettings(dir.path(), false);
    auto shapes = std::make_shared<VAShapeList>();
    for (int i = 0; i < 17; ++i) {
        // Every zone covers the whole frame, so one sighting enters all that take part. Zones 0 to
        // 14 fire, while area_count still reports 17.
        auto zone = at::Rectangle(0, 0, 100, 100, {at::ENTER});
        zone->Id = 100 + i;
        zone->Name = "zone " + std::to_string(i);
        shapes->push_back(zone);
    }
    areas(shapes);
    EXPECT_EQ(cam().area_count, 17);
    see(1, 500, 500);
    EXPECT_EQ(entries(), size_t(kTrackedAreaSlots));
    EXPECT_NE(zt::ReadLog().find("those from \"zone 15\" on take no part"), std::string::npos) << zt::ReadLog();
}

}  // namespace
