// The per-camera store: slots 0 to 99, camera -1, refused ids, the plate-detection count, the
// plate-recognition rectangle, daily windows of analytics areas, export switches and the preview
// shape.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>

#include "store/CameraProvider.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

#include "support/SettingsBuilders.h"

namespace {

using zt::Pt;
using zt::Shape;
using zt::Window;

// Builds settings with just the two fields that the plate-detection count looks at. A vaIndex of
// -1 means that the camera has no analytics slot.
VASetting Plate(int32_t vaIndex, bool enable = true) {
    VASetting v;
    v.VAIndex = vaIndex;
    v.EnablePlateDetect = enable;
    return v;
}

// GoogleTest creates a new fixture object for each test, so each one starts with an empty store
// and camera ids can be reused between tests.
class CameraProviderTest : public ::testing::Test {
protected:
    CameraProvider store;
};

}  // namespace

// The shared store outlives single tests, so the zero count holds only while no test in the same
// process leaves a counted camera in it. The other tests here use the fixture's own store.
TEST(CameraProviderGlobal, OneStoreForTheProcess) {
    ASSERT_NE(GlobalProvider::cameraProvider, nullptr);
    EXPECT_EQ(GlobalProvider::cameraProvider, GlobalProvider::cameraProvider);
    EXPECT_EQ(GlobalProvider::cameraProvider->GetTotalCameraEnableDetectPlate(), 0);
}

// Runs the same checks on both ends of the table, where an off-by-one in the range check would
// show, then looks at slot 50 to see that nothing spilled over.
TEST_F(CameraProviderTest, FirstAndLastSlotsKeepTheirRecords) {
    for (int32_t id : {0, 99}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(store.GetIsPlaying(id));
        store.SetIsPlaying(id, true);
        EXPECT_TRUE(store.GetIsPlaying(id));
        EXPECT_FALSE(store.GetIsConnected(id));
        store.SetIsConnected(id, true);
        EXPECT_TRUE(store.GetIsConnected(id));

        // A resolution is null until it is set, unlike the analytics and record settings below,
        // which are created on the first request.
        EXPECT_EQ(store.GetResolution(id), nullptr);
        store.SetResolution(id, 1920, 1080);
        ASSERT_NE(store.GetResolution(id), nullptr);
        EXPECT_EQ(store.GetResolution(id)->Width, 1920);
        EXPECT_EQ(store.GetResolution(id)->Height, 1080);

        // This has to come before GetVASetting, because that call creates the record.
        EXPECT_EQ(store.GetImageProcessingVAShapes(id), nullptr);  // no settings yet
        auto settings = store.GetVASetting(id);
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(store.GetVASetting(id), settings);  // made once and kept
        EXPECT_EQ(store.GetCameraVAIndex(id), -1);
        settings->VAIndex = 4;  // callers may change the stored record itself
        EXPECT_EQ(store.GetCameraVAIndex(id), 4);

        auto record = store.GetRecordSetting(id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(store.GetRecordSetting(id), record);
        EXPECT_FALSE(record->EnableRecord);
        EXPECT_EQ(record->RecordToHour, 23);
        EXPECT_EQ(record->RecordToMinute, 59);
        RecordSetting r;
        r.EnableRecord = true;
        r.RecordFromHour = 6;
        // The store keeps its own copy: IsChanged finds no difference in content, yet the address
        // differs from that of the local r.
        store.SetRecordSetting(id, r);
        EXPECT_TRUE(store.GetRecordSetting(id)->EnableRecord);
        EXPECT_EQ(store.GetRecordSetting(id)->RecordFromHour, 6);
        EXPECT_FALSE(store.GetRecordSetting(id)->IsChanged(r));
        EXPECT_NE(store.GetRecordSetting(id).get(), &r);
    }
    // Slots are separate.
    EXPECT_FALSE(store.GetIsPlaying(50));
    EXPECT_EQ(store.GetResolution(50), nullptr);
}

// Id -1 is accepted without an exception: setters do nothing and getters answer false, null or -1.
// Other ids outside the table throw, as the next test shows.
TEST_F(CameraProviderTest, CameraMinusOneIsNoCamera) {
    // A playing camera whose stored settings were edited in place: a recount would change the count.
    store.SetVASetting(3, Plate(0));
    store.SetIsPlaying(3, true);
    ASSERT_EQ(store.GetTotalCameraEnableDetectPlate(), 1);
    // The count is kept from the last recount, and an edit through the pointer does not trigger
    // one. The store therefore still says 1 where a recount would give 0, which reveals any setter
    // that recounts for camera -1.
    store.GetVASetting(3)->EnablePlateDetect = false;

    store.SetIsPlaying(-1, true);
    store.SetIsConnected(-1, true);
    store.SetResolution(-1, 10, 10);
    store.SetVASetting(-1, Plate(1));
    store.SetRecordSetting(-1, RecordSetting{});
    store.UpdateRestartCameraTimes(-1, "1", "0_59-", true, true);
    EXPECT_EQ(store.GetTotalCameraEnableDetectPlate(), 1);  // not recounted

    EXPECT_FALSE(store.GetIsPlaying(-1));
    EXPECT_FALSE(store.GetIsConnected(-1));
    EXPECT_EQ(store.GetResolution(-1), nullptr);
    EXPECT_EQ(store.GetVASetting(-1), nullptr);
    EXPECT_EQ(store.GetRecordSetting(-1), nullptr);
    EXPECT_EQ(store.GetImageProcessingVAShapes(-1), nullptr);
    EXPECT_EQ(store.GetVAProcessingRect(-1), nullptr);
    EXPECT_EQ(store.GetVAShapeById(-1, 1), nullptr);
    EXPECT_EQ(store.GetCameraVAIndex(-1), -1);
    EXPECT_TRUE(store.GetRestartCameraTimes().empty());

    VAShape shape;
    shape.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA);
    shape.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(0, 0, 23, 59));
    // The shape has both a behaviour and a window, so for a real camera this call would leave an
    // entry. The result is not checked, since this fixture sets no manual clock.
    store.InActiveTime(-1, shape);
    EXPECT_TRUE(store.GetRestartCameraTimes().empty());
}

// Each per-camera operation, getters included, must throw for an id outside the table and leave
// nothing behind.
TEST_F(CameraProviderTest, IdsOutsideTheTableAreRefused) {
    VAShape shape;
    const std::function<void(int32_t)> operations[] = {
        [&](int32_t id) { store.GetIsPlaying(id); },
        [&](int32_t id) { store.SetIsPlaying(id, true); },
        [&](int32_t id) { store.GetIsConnected(id); },
        [&](int32_t id) { store.SetIsConnected(id, true); },
        [&](int32_t id) { store.GetResolution(id); },
        [&](int32_t id) { store.SetResolution(id, 1, 1); },
        [&](int32_t id) { store.GetVASetting(id); },
        [&](int32_t id) { store.SetVASetting(id, Plate(0)); },
        [&](int32_t id) { store.GetImageProcessingVAShapes(id); },
        [&](int32_t id) { store.GetRecordSetting(id); },
        [&](int32_t id) { store.SetRecordSetting(id, RecordSetting{}); },
        [&](int32_t id) { store.GetVAProcessingRect(id); },
        [&](int32_t id) { store.GetVAShapeById(id, 1); },
        [&](int32_t id) { store.GetCameraVAIndex(id); },
        [&](int32_t id) { store.UpdateRestartCameraTimes(id, "1", "0_59-", true, true); },
        [&](int32_t id) { store.InActiveTime(id, shape); },
    };
    // 100 and -2 are the nearest refused ids on either side, as 0 to 99 are slots and -1 means no
    // camera. The two extremes catch index arithmetic that would overflow.
    for (int32_t id : {100, -2, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(id);
        for (const auto& op : operations) EXPECT_THROW(op(id), std::out_of_range);
    }
    // A setter that changed the count or the restart list before checking its id would show up
    // here.
    EXPECT_EQ(store.GetTotalCameraEnableDetectPlate(), 0);
    EXPECT_TRUE(store.GetRestartCameraTimes().empty());
}

// Covers ownership of settings in both directions: the caller's object is separate from the stored
// one, and a record handed out earlier is separate from its replacement.
TEST_F(CameraProviderTest, StoredSettingsAreCopies) {
    VASetting mine = Plate(2);
    mine.VaShapes = MakeList<VAShapeRef>(Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE));
    store.SetVASetting(5, mine);
    auto stored = store.GetVASetting(5);
    ASSERT_NE(stored.get(), &mine);
    EXPECT_FALSE(stored->IsChanged(mine));
    // The copy reaches down to the shapes: the content is equal, but the stored list points to
    // shape objects of its own.
    EXPECT_NE((*stored->VaShapes)[0], (*mine.VaShapes)[0]);
    mine.VAIndex = 9;
    EXPECT_EQ(store.GetCameraVAIndex(5), 2);

    // A record already handed out stays whole when new settings arrive.
    store.SetVASetting(5, Plate(7));
    // A new setting replaces the record instead of overwriting it, so a holder of the old pointer
    // still sees slot 2 and its shapes while the store already answers 7.
    EXPECT_EQ(stored->VAIndex, 2);
    ASSERT_NE(stored->VaShapes, nullptr);
    EXPECT_EQ(store.GetCameraVAIndex(5), 7);
    EXPECT_EQ(store.GetVASetting(5)->VaShapes, nullptr);

    // Handing the stored record back in keeps its shapes.
    store.SetVASetting(6, mine);
    // The argument refers to the store's own record. A setter that cleared its target before
    // copying would lose the one shape here.
    store.SetVASetting(6, *store.GetVASetting(6));
    ASSERT_NE(store.GetVASetting(6)->VaShapes, nullptr);
    EXPECT_EQ(store.GetVASetting(6)->VaShapes->size(), 1u);
}

// A camera counts when it is playing, has a slot other than -1 and has detection enabled. The
// steps share one store and build on each other, so their order matters: camera 3 gives 1, cameras
// 0 and 99 raise it to 3, switching off detection on 0 gives 2, and stopping 99 gives 1.
TEST_F(CameraProviderTest, PlateDetectionCount) {
    struct Step {
        const char* name;
        std::function<void(CameraProvider&)> apply;
        int32_t count;
    };
    const Step steps[] = {
        {"playing without settings", [](CameraProvider& s) { s.SetIsPlaying(3, true); }, 0},
        {"settings with a slot", [](CameraProvider& s) { s.SetVASetting(3, Plate(0)); }, 1},
        {"settings without a slot", [](CameraProvider& s) { s.SetVASetting(3, Plate(-1)); }, 0},
        {"slot again", [](CameraProvider& s) { s.SetVASetting(3, Plate(0)); }, 1},
        {"first and last camera", [](CameraProvider& s) {
             // Here the settings arrive before playback starts, the reverse of the first two
             // steps, so both setters have to recount.
             s.SetVASetting(0, Plate(1));
             s.SetVASetting(99, Plate(11));
             s.SetIsPlaying(0, true);
             s.SetIsPlaying(99, true);
         }, 3},
        {"detection switched off", [](CameraProvider& s) { s.SetVASetting(0, Plate(1, false)); }, 2},
        {"settings of a camera not playing", [](CameraProvider& s) { s.SetVASetting(4, Plate(2)); }, 2},
        {"camera stops", [](CameraProvider& s) { s.SetIsPlaying(99, false); }, 1},
        {"reading settings changes nothing", [](CameraProvider& s) { s.GetVASetting(5); s.SetIsPlaying(5, true); }, 1},
    };
    // The last step creates a default record for camera 5 by reading it. That record has slot -1,
    // so playing the camera leaves the count at 1.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(store);
        EXPECT_EQ(store.GetTotalCameraEnableDetectPlate(), step.count);
    }
}

// The expected shape is the first rectangle that is not an analytics area. A rectangle is an
// analytics area when it is active and also has at least one behaviour; an inactive one with
// behaviours still qualifies, as does an active one whose behaviour list is null or empty.
TEST_F(CameraProviderTest, PlateRecognitionRectangle) {
    using T = VA_SHAPE_TYPE_ENUM;
    auto enter = [] { return MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA); };
    struct Case {
        const char* name;
        SharedList<VAShapeRef> shapes;
        int expected;  // index into shapes, -1 for none
    };
    const Case cases[] = {
        {"no shapes", nullptr, -1},
        {"empty list", MakeList<VAShapeRef>(), -1},
        {"analytics rectangle skipped", MakeList<VAShapeRef>(Shape(T::RECTANGLE, true, enter()), Shape(T::RECTANGLE, false, enter())), 1},
        {"active without behaviours", MakeList<VAShapeRef>(Shape(T::RECTANGLE, true)), 0},
        {"active with an empty list", MakeList<VAShapeRef>(Shape(T::RECTANGLE, true, MakeList<BEHAVIOR_ENUM>())), 0},
        {"only other types", MakeList<VAShapeRef>(Shape(T::MASK, false), Shape(T::POLYGON, false), Shape(T::NONE, false)), -1},
        {"first of two", MakeList<VAShapeRef>(Shape(T::MASK), Shape(T::RECTANGLE, false), Shape(T::RECTANGLE, false)), 1},
    };
    // Each case gets a camera of its own, ids 10 to 16, so no shapes remain from the case before.
    int32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VASetting v;
        v.VaShapes = c.shapes;
        store.SetVASetting(id, v);
        auto got = store.GetVAProcessingRect(id);
        if (c.expected < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            // The store holds copies of the shapes, so the case's own shape can be matched by Id
            // but not by pointer.
            EXPECT_EQ(got->Id, (*c.shapes)[c.expected]->Id);
            EXPECT_EQ(got, (*store.GetVASetting(id)->VaShapes)[c.expected]);  // the stored shape itself
        }
        ++id;
    }
    EXPECT_EQ(store.GetVAProcessingRect(60), nullptr);  // a fresh camera
}

// Contrasts two ways of reading shapes: a lookup by id returns the stored object, while the
// image-processing list holds copies and leaves out masks.
TEST_F(CameraProviderTest, ShapeByIdAndImageProcessingShapes) {
    VASetting v;
    auto a = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE);
    a->Id = 111;
    auto b = Shape(VA_SHAPE_TYPE_ENUM::MASK);
    b->Id = 222;
    v.VaShapes = MakeList<VAShapeRef>(a, b);
    store.SetVASetting(8, v);
    auto found = store.GetVAShapeById(8, 222);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, (*store.GetVASetting(8)->VaShapes)[1]);
    EXPECT_EQ(store.GetVAShapeById(8, 333), nullptr);
    // Shape 111 exists on camera 8, so a null answer for camera 9 shows that the lookup stays
    // within one camera.
    EXPECT_EQ(store.GetVAShapeById(9, 111), nullptr);

    auto shapes = store.GetImageProcessingVAShapes(8);
    ASSERT_NE(shapes, nullptr);
    ASSERT_EQ(shapes->size(), 1u);  // the mask is left out
    EXPECT_EQ((*shapes)[0]->Id, 111);
    EXPECT_NE((*shapes)[0], (*store.GetVASetting(8)->VaShapes)[0]);  // a copy
}

// ---- Daily windows ----

class ActiveTimeTest : public CameraProviderTest {
protected:
    // The platform keeps a pointer to the fixture's clock, so TearDown must detach it before the
    // fixture is destroyed.
    void SetUp() override { platform::UseManualClock(&clock); }
    void TearDown() override { platform::UseManualClock(nullptr); }
    void At(int h, int m, int s) { clock.set_local_time({2026, 12, 18, h, m, s, 0}); }

    // Builds an area whose windows are really evaluated. It needs a behaviour as well as windows,
    // because a shape lacking either is active at any time.
    static VAShape Area(int64_t id, std::initializer_list<std::shared_ptr<ActiveTime>> windows) {
        VAShape s;
        s.Id = id;
        s.ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
        s.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA);
        s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(windows);
        return s;
    }

    platform::ManualClock clock;
};

// A window includes its start and ends before second 59 of its last minute: 17:30 becomes 17 x
// 3600 + 30 x 60 + 59 = 63059, so 17:30:58 is inside and 17:30:59 is not. By the same rule 0:00 to
// 0:00 covers seconds 0 to 58. A window whose end lies before its start does not wrap past
// midnight, so 22:00 to 6:00 matches neither 23:00 nor 3:00.
TEST_F(ActiveTimeTest, WindowBoundaries) {
    // h, m and s are the time of day; fh:fm and th:tm are the start and end of the window.
    struct Case {
        int h, m, s;
        int fh, fm, th, tm;
        bool active;
    } cases[] = {
        {12, 0, 0, 8, 0, 17, 30, true},    {8, 0, 0, 8, 0, 17, 30, true},    {7, 59, 59, 8, 0, 17, 30, false},
        {17, 30, 58, 8, 0, 17, 30, true},  {17, 30, 59, 8, 0, 17, 30, false}, {23, 0, 0, 22, 0, 6, 0, false},
        {3, 0, 0, 22, 0, 6, 0, false},     {22, 0, 0, 22, 0, 6, 0, false},   {0, 0, 0, 0, 0, 0, 0, true},
        {0, 0, 59, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s << " in " << c.fh << ":" << c.fm << "-"
                                        << c.th << ":" << c.tm);
        At(c.h, c.m, c.s);
        EXPECT_EQ(store.InActiveTime(1, Area(5, {Window(c.fh, c.fm, c.th, c.tm)})), c.active);
    }
}

// Evaluating an area also records the outcome under its camera, as the area id, the windows in
// seconds of the day and the result.
TEST_F(ActiveTimeTest, EntriesRecordTheLatestEvaluation) {
    At(12, 0, 0);
    EXPECT_TRUE(store.InActiveTime(2, Area(17, {Window(8, 0, 17, 30)})));
    auto times = store.GetRestartCameraTimes();
    ASSERT_EQ(times.count(2), 1u);
    // 8:00 is 8 x 3600 = 28800, and 17:30 with its 59 seconds is 63059.
    EXPECT_EQ(times[2], (std::vector<std::string>{"17:28800_63059-true"}));

    // Two windows, the second one holds the time.
    EXPECT_TRUE(store.InActiveTime(2, Area(18, {Window(6, 0, 7, 0), Window(11, 30, 13, 0)})));
    // The same area again later: one entry, the latest.
    At(18, 0, 0);
    // 18:00 is second 64800, past 63059, so the result turns false.
    EXPECT_FALSE(store.InActiveTime(2, Area(17, {Window(8, 0, 17, 30)})));
    times = store.GetRestartCameraTimes();
    // The old entry of area 17 is removed and the new one appended, which puts it behind area 18.
    // Several windows are joined by a dash: 6:00 to 7:00 gives 21600_25259 and 11:30 to 13:00
    // gives 41400_46859.
    EXPECT_EQ(times[2], (std::vector<std::string>{"18:21600_25259-41400_46859-true", "17:28800_63059-false"}));
}

// At 3:00 the window from 8:00 to 9:00 is closed, so a true answer for the last two shapes can
// come only from their lack of behaviours. Null and empty lists are tried separately because both
// must count as missing.
TEST_F(ActiveTimeTest, ShapesWithoutWindowsOrBehavioursAreAlwaysActive) {
    At(3, 0, 0);
    VAShape noWindows = Area(1, {});
    noWindows.ActiveTimes.reset();
    VAShape emptyWindows = Area(2, {});
    VAShape noBehaviours = Area(3, {Window(8, 0, 9, 0)});
    noBehaviours.Behaviors.reset();
    VAShape emptyBehaviours = Area(4, {Window(8, 0, 9, 0)});
    emptyBehaviours.Behaviors = MakeList<BEHAVIOR_ENUM>();
    for (const VAShape* s : {&noWindows, &emptyWindows, &noBehaviours, &emptyBehaviours})
        EXPECT_TRUE(store.InActiveTime(4, *s));
    // Such shapes are answered without leaving an entry, unlike those whose windows are evaluated.
    EXPECT_TRUE(store.GetRestartCameraTimes().empty());
}

// Calls the update directly. The stored text is the area id, a colon, the given window text and
// the first flag; the last flag chooses between storing the entry and removing it.
TEST_F(CameraProviderTest, RestartTimesEntries) {
    store.UpdateRestartCameraTimes(1, "12", "0_59-", true, true);
    store.UpdateRestartCameraTimes(1, "1", "60_119-", false, true);
    EXPECT_EQ(store.GetRestartCameraTimes()[1], (std::vector<std::string>{"12:0_59-true", "1:60_119-false"}));

    // Area "1" neither replaces nor removes the entry of area "12".
    store.UpdateRestartCameraTimes(1, "1", "60_119-", true, true);
    // Ids have to match as a whole. A comparison of the leading text alone would take
    // "12:0_59-true" for an entry of area "1".
    EXPECT_EQ(store.GetRestartCameraTimes()[1], (std::vector<std::string>{"12:0_59-true", "1:60_119-true"}));
    store.UpdateRestartCameraTimes(1, "1", "", false, false);
    EXPECT_EQ(store.GetRestartCameraTimes()[1], (std::vector<std::string>{"12:0_59-true"}));
    store.UpdateRestartCameraTimes(1, "1", "", false, false);  // already gone
    EXPECT_EQ(store.GetRestartCameraTimes()[1].size(), 1u);

    // The last entry takes the camera with it.
    store.UpdateRestartCameraTimes(1, "12", "", false, false);
    // The count is asked for here because indexing the returned map would create an empty list and
    // hide whether the camera was really gone.
    EXPECT_EQ(store.GetRestartCameraTimes().count(1), 0u);

    // No area: the whole camera goes; other cameras stay.
    store.UpdateRestartCameraTimes(2, "5", "0_59-", true, true);
    store.UpdateRestartCameraTimes(2, "6", "0_59-", true, true);
    store.UpdateRestartCameraTimes(3, "5", "0_59-", true, true);
    // Passing no area removes both entries of camera 2 in one call.
    store.UpdateRestartCameraTimes(2, std::nullopt, "", false, false);
    store.UpdateRestartCameraTimes(7, std::nullopt, "", false, false);  // a camera without a list
    auto times = store.GetRestartCameraTimes();
    EXPECT_EQ(times.count(2), 0u);
    EXPECT_EQ(times.count(7), 0u);
    ASSERT_EQ(times.count(3), 1u);

    // The answer is a copy.
    times[3].clear();
    times[9] = {"x"};
    EXPECT_EQ(store.GetRestartCameraTimes()[3].size(), 1u);
    EXPECT_EQ(store.GetRestartCameraTimes().count(9), 0u);
}

// An id that was never set answers false, and ids are case-sensitive: "Exp-1" stays off after
// "exp-1" was used. The steps share one store, so each answer depends on the steps before it.
TEST_F(CameraProviderTest, ExportSwitches) {
    struct Step {
        const char* id;
        std::optional<bool> set;  // none: only ask
        bool answer;
    } steps[] = {
        {"exp-1", std::nullopt, false}, {"exp-1", false, false}, {"exp-1", true, true},
        {"exp-2", std::nullopt, false}, {"exp-1", false, false}, {"", true, true},
        {"Exp-1", std::nullopt, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        if (s.set) store.SetIsExporting(s.id, *s.set);
        EXPECT_EQ(store.GetIsExporting(std::string(s.id)), s.answer);
        EXPECT_EQ(store.GetIsExporting(s.id), s.answer);  // native text
    }
    // A null pointer is answered like an unknown id.
    EXPECT_FALSE(store.GetIsExporting(static_cast<const char*>(nullptr)));
}

// The preview shape is stored as an altered copy: it is made active and its behaviours are
// emptied, whatever the client sent.
TEST_F(CameraProviderTest, PreviewShape) {
    EXPECT_EQ(store.GetImageProcessingSettingVAShapes(), nullptr);

    VAShape mine;
    mine.ShapeType = VA_SHAPE_TYPE_ENUM::POLYGON;
    mine.ActiveArea = false;
    mine.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD);
    mine.Points = MakeList<PointRef>(std::make_shared<VAShapePoint>(1, 2));
    store.SetImageProcessingSettingVAShapes(mine);

    auto list = store.GetImageProcessingSettingVAShapes();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    auto shown = (*list)[0];
    EXPECT_NE(shown.get(), &mine);
    EXPECT_EQ(shown->Id, mine.Id);
    EXPECT_TRUE(shown->ActiveArea);
    ASSERT_NE(shown->Behaviors, nullptr);
    EXPECT_TRUE(shown->Behaviors->empty());
    // The copy is shallow for points: the stored shape refers to the same point objects as the
    // client's, unlike settings, whose shapes are copied.
    EXPECT_EQ((*shown->Points)[0], (*mine.Points)[0]);
    // The client's shape is left as it was.
    EXPECT_FALSE(mine.ActiveArea);
    EXPECT_EQ(mine.Behaviors->size(), 1u);

    // Every answer holds the stored shape itself, active and without behaviours.
    shown->ActiveArea = false;
    shown->Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::FACE_DETECTOR);
    // Asking again repairs the stored shape: the edits made through the earlier answer are undone,
    // and this is visible through the old pointer as well. Just the list around the shape is new.
    auto again = store.GetImageProcessingSettingVAShapes();
    EXPECT_NE(again, list);
    EXPECT_EQ((*again)[0], shown);
    EXPECT_TRUE(shown->ActiveArea);
    EXPECT_TRUE(shown->Behaviors->empty());

    // A new preview replaces the old one.
    VAShape next;
    store.SetImageProcessingSettingVAShapes(next);
    EXPECT_EQ((*store.GetImageProcessingSettingVAShapes())[0]->Id, next.Id);
}

// Checks that a thread can enter a lock it already holds, and that the lock is free for others
// once each Enter has been matched by a Leave.
TEST_F(CameraProviderTest, MonitorsAreReEntrant) {
    for (MyCriticalSection* lock :
         {&store.globalLock, &store.vaDetectGlobalLock, &store.vaAnalyticsLock, &store.setDetectResultLock}) {
        lock->Enter();
        lock->Enter();
        bool otherGotIt = true;
        // The attempt has to come from another thread, since the owner would succeed by
        // re-entering. The flag starts as true, so the thread must really have been refused for
        // the next check to pass, and join makes its result visible here.
        std::thread([&] { otherGotIt = lock->TryEnter(); }).join();
        EXPECT_FALSE(otherGotIt);
        lock->Leave();
        lock->Leave();
        std::thread([&] {
            otherGotIt = lock->TryEnter();
            // The thread that took the lock has to release it itself before it ends.
            if (otherGotIt) lock->Leave();
        }).join();
        EXPECT_TRUE(otherGotIt);
    }
}

// Three readers run against one writer on camera 1. There is no check inside the loops; a record
// freed or changed during a read would show up as a crash or in a sanitizer run.
TEST_F(CameraProviderTest, ReadersKeepWholeRecordsWhileSettingsChange) {
    // Readers walk the shapes of the record they got while a writer keeps replacing them.
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Holding the pointer in v keeps this record alive for the whole walk, even if the
                // writer replaces it meanwhile.
                auto v = store.GetVASetting(1);
                // The first reads may come before the writer's first record, when the default
                // settings have no shape list.
                if (v->VaShapes)
                    for (const auto& s : *v->VaShapes) seen += static_cast<long>(s->Name.size());
                store.GetVAProcessingRect(1);
                store.GetImageProcessingVAShapes(1);
                store.GetTotalCameraEnableDetectPlate();
            }
        });
    for (int i = 0; i < 300; ++i) {
        // The slot alternates between -1 and 0 while playback is on for every third i, so the
        // plate count keeps changing under the readers. The name length runs from 0 to 39, which
        // makes the strings differ between records.
        VASetting v = Plate(i % 2 ? 0 : -1);
        v.VaShapes = MakeList<VAShapeRef>(Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE), Shape(VA_SHAPE_TYPE_ENUM::POLYGON));
        (*v.VaShapes)[0]->Name = std::string(static_cast<size_t>(i % 40), 'n');
        store.SetVASetting(1, v);
        store.SetIsPlaying(1, i % 3 == 0);
    }
    stop = true;
    // The readers use the store and the local counters, so they must have ended before the test
    // returns.
    for (auto& t : readers) t.join();
    EXPECT_NE(store.GetVASetting(1)->VaShapes, nullptr);
}
