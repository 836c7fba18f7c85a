// The analytics settings records: defaults, shape ids, copies, comparisons and queries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "analytics/VASetting.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

#include "support/SettingsBuilders.h"

namespace {

using zt::Pt;
using zt::Shape;
using zt::Window;

// Sets the image-processing option for one test and puts it back afterwards.
class ImageProcessingOption {
public:
    // The old value is read in the initializer list, before the body overwrites it. The destructor
    // restores it even when a failed ASSERT leaves the test early. Nested guards must end in
    // reverse order, which block scope ensures, or an outer value would be lost.
    explicit ImageProcessingOption(bool on) : old_(GlobalProvider::IsSupportImageProcessing.load()) {
        GlobalProvider::IsSupportImageProcessing = on;
    }
    ~ImageProcessingOption() { GlobalProvider::IsSupportImageProcessing = old_; }

private:
    bool old_;
};

// Gives the shape the four points a CROSS_LINE needs to be copied, compared as equal or used.
// Tests reset one of them afterwards to get an incomplete line. The values differ, so a mix-up
// between two points would show.
void AddLine(VAShape& s) {
    s.P1 = Pt(1, 1);
    s.P2 = Pt(2, 2);
    s.Arrow1 = Pt(3, 3);
    s.Arrow2 = Pt(4, 4);
}

}  // namespace

TEST(SettingsModelDefaults, NewRecordsHoldTheirDefaults) {
    VAShape s;
    EXPECT_EQ(s.Name, "No Name");
    EXPECT_TRUE(s.ActiveArea);
    EXPECT_EQ(s.ActiveTimes, nullptr);
    EXPECT_EQ(s.Behaviors, nullptr);
    EXPECT_EQ(s.Objects, nullptr);
    EXPECT_EQ(s.Points, nullptr);
    EXPECT_EQ(s.P1, nullptr);
    EXPECT_EQ(s.Arrow2, nullptr);
    EXPECT_FLOAT_EQ(s.AccuracyPercent, 97);
    EXPECT_EQ(s.StandInAreaSeconds, 5);
    EXPECT_EQ(s.MinObjectCrowd, 10);
    EXPECT_EQ(s.ScanTime, 300);
    EXPECT_EQ(s.IgnoreTime, 20000);
    EXPECT_FLOAT_EQ(s.MinObjWidth, 1);
    EXPECT_FLOAT_EQ(s.MaxObjWidth, 90);
    EXPECT_FLOAT_EQ(s.MinObjHeight, 1);
    EXPECT_FLOAT_EQ(s.MaxObjHeight, 90);
    EXPECT_FLOAT_EQ(s.MinRadio, 0.05f);
    EXPECT_FLOAT_EQ(s.MaxRatio, 20);
    EXPECT_EQ(s.AudioPath, "Alarm.mp3");
    EXPECT_EQ(s.RecordTimeSeconds, 5);
    EXPECT_TRUE(s.GroupAllObjectCount);
    EXPECT_EQ(s.SendApiMinConf, 80);
    EXPECT_TRUE(s.SendApiWhenObjEnter);
    EXPECT_TRUE(s.SendApiWhenObjLeave);
    // The integers start at a marker and not at 0, so that 0 remains a value somebody can choose.
    // Setting IntVal5 to 0 counts as a change in the comparison table below.
    for (int32_t v : {s.IntVal1, s.IntVal2, s.IntVal3, s.IntVal4, s.IntVal5}) EXPECT_EQ(v, -44234);
    EXPECT_EQ(s.StrVal1, "");
    EXPECT_EQ(s.ShapeType, VA_SHAPE_TYPE_ENUM::NONE);
    EXPECT_TRUE(s.DisplayInCamera);
    EXPECT_FALSE(s.ExtActionSetting.EnableTTSServer);
    EXPECT_EQ(s.ExtActionSetting.SpeakContent, "");
    EXPECT_TRUE(s.ExtActionSetting.SpeakOnlyIdenityfingCustomer);

    VASetting v;
    EXPECT_TRUE(v.EnablePlateDetect);
    EXPECT_TRUE(v.EnableMotionDirectionDetect);
    EXPECT_FALSE(v.EnableMotionRecord);
    EXPECT_EQ(v.MotionRecordTime, 5);
    EXPECT_EQ(v.MotionDirection, MOTION_DIRECTION_ENUM::NONE);
    EXPECT_EQ(v.VAProcessingTimeMS, 100);
    EXPECT_EQ(v.VAIndex, -1);
    EXPECT_TRUE(v.UseLocalVA);
    EXPECT_EQ(v.CameraPosition, 157);
    EXPECT_EQ(v.Steep, 0);
    EXPECT_TRUE(v.PriorityEnter);
    EXPECT_EQ(v.FromVerifyTime, "19:00:00");
    EXPECT_EQ(v.ToVerifyTime, "06:00:00");
    // No value and an empty text are different states here, and the comparison reports a step from
    // one to the other.
    EXPECT_FALSE(v.ProvincePriority.has_value());
    EXPECT_EQ(v.CameraVAFTPUserName, "");
    // The server setting exists from the start while the shape list is null, so code that walks
    // the shapes needs a null check even on a new record.
    ASSERT_NE(v.anotherServerVASetting, nullptr);
    EXPECT_EQ(v.VaShapes, nullptr);

    const AnotherServerVASetting& a = *v.anotherServerVASetting;
    EXPECT_FALSE(a.DetectPlateByAnotherServer);
    EXPECT_FALSE(a.EnableAdvancedDetectPlate);
    EXPECT_EQ(a.ServerAddress, "");
    EXPECT_EQ(a.HttpContentEncoding, 0);
    EXPECT_FALSE(a.SendOriginalImageSize);

    ActiveTime t;
    EXPECT_EQ(t.FromHour + t.FromMinute + t.ToHour + t.ToMinute, 0);
    EXPECT_TRUE(t.IsActive);
    ActiveSmartControl c;
    EXPECT_FALSE(c.SmartControlId.has_value());
    EXPECT_FALSE(c.SmartControlContacts.has_value());

    // The numbers are pinned because an enumerator inserted ahead of these would shift them, and
    // values written or sent as plain integers would then change their meaning.
    EXPECT_EQ(static_cast<int32_t>(BEHAVIOR_ENUM::PARKING_LOT), 6);
    EXPECT_EQ(static_cast<int32_t>(BEHAVIOR_ENUM::MAX_ENUM), 7);
    EXPECT_EQ(static_cast<int32_t>(VA_SHAPE_TYPE_ENUM::CROSS_LINE), 4);
    EXPECT_EQ(static_cast<int32_t>(MOTION_DIRECTION_ENUM::DOWN_TOP), 2);
    EXPECT_EQ(static_cast<int32_t>(PARKING_LOT_STATUS_ENUM::LEAVE), 2);
}

// A tick is 100 nanoseconds, so a second has 10,000,000 and a millisecond 10,000. The third case
// adds 60 days to the start of 2000, 31 for January and 29 for February, which checks the leap
// day, and then 12:30:15 and 250 ms.
TEST(SettingsModelIds, LocalTicksCountFromYearOne) {
    struct Case {
        platform::LocalDateTime at;
        int64_t ticks;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 621355968000000000LL},
        {{2000, 1, 1, 0, 0, 0, 0}, 630822816000000000LL},
        {{2000, 3, 1, 12, 30, 15, 250}, 630822816000000000LL + (60LL * 86400 + 12 * 3600 + 30 * 60 + 15) * 10'000'000 +
                                            250 * 10'000},
    };
    for (const Case& c : cases) {
        platform::ManualClock clock(10'000'000, c.at);
        platform::UseManualClock(&clock);
        EXPECT_EQ(LocalNowTicks(), c.ticks) << c.at.year << "-" << c.at.month;
        // The clock is a local of the loop body, so it must be detached before the iteration ends
        // or the platform would keep a pointer to a destroyed object.
        platform::UseManualClock(nullptr);
    }
}

TEST(SettingsModelIds, ShapesMadeWithinOneTickGetDistinctIds) {
    // With time frozen, ids taken from the clock alone would be equal. The 200 shapes can differ
    // only if each id is pushed past the one before it.
    platform::ManualClock clock(10'000'000, {2026, 12, 18, 12, 0, 0, 0});  // the clock stands still
    platform::UseManualClock(&clock);
    const int64_t now = LocalNowTicks();
    std::set<int64_t> ids;
    int64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        VAShape s;
        EXPECT_GT(s.Id, last);
        // Ids may run ahead of the clock, since shapes made earlier in the same tick have used up
        // the values from now onwards. That is why this asks for at least now and not for
        // equality.
        EXPECT_GE(s.Id, now);
        last = s.Id;
        ids.insert(s.Id);
    }
    VAShape reset;
    const int64_t before = reset.Id;
    // Reset gives the record a new identity, so code that finds a shape by its id loses it after a
    // Reset.
    reset.Reset();
    EXPECT_NE(reset.Id, before);
    platform::UseManualClock(nullptr);
    EXPECT_EQ(ids.size(), 200u);
}

TEST(SettingsModelIds, ShapesMadeOnSeveralThreadsGetDistinctIds) {
    constexpr int kThreads = 4, kEach = 500;
    // The outer vector gets its full size before a thread starts, and each thread appends only to
    // its own entry, so the collecting needs no lock. The ids are read after the joins.
    std::vector<std::vector<int64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(VAShape().Id);
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    // 4 threads with 500 shapes each must leave 2000 entries in the set; one id handed out twice
    // would make it smaller.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SettingsModelConstruct, PointConstructorsKeepTheGivenPointsAndSetPercentages) {
    auto points = MakeList<PointRef>(std::make_shared<VAShapePoint>(50, 25), std::make_shared<VAShapePoint>(200, 100));
    // The constructor writes the percentages into the caller's own point records, which is why
    // they can be read through points afterwards. In a frame of 200 x 100, (50,25) becomes 25 and
    // 25 percent, and x = 200 becomes 100.
    VAShape polygon(points, 200, 100);
    EXPECT_EQ(polygon.Points, points);
    // The constructors take points but do not derive a type from them, so the caller must set
    // ShapeType before geometry is copied or compared by type.
    EXPECT_EQ(polygon.ShapeType, VA_SHAPE_TYPE_ENUM::NONE);
    EXPECT_DOUBLE_EQ((*points)[0]->XPercent, 25.0);
    EXPECT_DOUBLE_EQ((*points)[0]->YPercent, 25.0);
    EXPECT_DOUBLE_EQ((*points)[1]->XPercent, 100.0);
    EXPECT_EQ((*points)[1]->X, 200);

    auto p1 = std::make_shared<VAShapePoint>(10, 30), p2 = std::make_shared<VAShapePoint>(30, 10);
    auto a1 = std::make_shared<VAShapePoint>(1, 3), a2 = std::make_shared<VAShapePoint>(3, 1);
    // The same in-place rule for a line: in a frame of 300 x 300, p1's x of 10 becomes 10 * 100 /
    // 300, about 33.3 percent.
    VAShape line(p1, p2, a1, a2, 300, 300);
    EXPECT_EQ(line.P1, p1);
    EXPECT_EQ(line.Arrow2, a2);
    EXPECT_DOUBLE_EQ(p1->XPercent, 10.0 * 100 / 300);
    EXPECT_DOUBLE_EQ(a2->YPercent, 1.0 * 100 / 300);
    EXPECT_EQ(line.ShapeType, VA_SHAPE_TYPE_ENUM::NONE);

    // Without a frame size there is nothing to divide by, so the percentages stay at 0 until
    // something else sets them.
    VAShapePoint screen(7, 9);
    EXPECT_EQ(screen.X, 7);
    EXPECT_EQ(screen.Y, 9);
    EXPECT_EQ(screen.XPercent, 0);
}

TEST(SettingsModelConstruct, ResetLeavesListsAndPointsAlone) {
    VAShape s;
    s.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD);
    s.Objects = MakeList<int32_t>(1);
    s.RecordCameraIds = MakeList<int32_t>(4);
    s.Points = MakeList<PointRef>(Pt(1, 1));
    AddLine(s);
    s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(1, 0, 2, 0));
    s.Name = "gate";
    s.ShapeType = VA_SHAPE_TYPE_ENUM::POLYGON;
    s.IntVal2 = 3;
    s.ExtActionSetting.SpeakContent = "hello";
    // The pointers are kept so the test can tell the same list from a new one with equal content.
    auto behaviors = s.Behaviors;
    auto points = s.Points;
    auto p1 = s.P1;
    s.Reset();
    EXPECT_EQ(s.Behaviors, behaviors);
    EXPECT_NE(s.Objects, nullptr);
    EXPECT_NE(s.RecordCameraIds, nullptr);
    EXPECT_EQ(s.Points, points);
    EXPECT_EQ(s.P1, p1);
    // The time windows are the exception among the lists: Reset drops them to null while the
    // behaviours, objects, camera ids and points survive. A caller that wants an empty shape must
    // clear those itself.
    EXPECT_EQ(s.ActiveTimes, nullptr);
    EXPECT_EQ(s.Name, "No Name");
    EXPECT_EQ(s.ShapeType, VA_SHAPE_TYPE_ENUM::NONE);
    EXPECT_EQ(s.IntVal2, VA_UNSET);
    EXPECT_EQ(s.ExtActionSetting.SpeakContent, "");
}

// ---- Copies ----

TEST(SettingsModelCopy, ShapeCopyTakesValuesAndSharesValueLists) {
    VAShape src;
    src.Id = 1234;
    src.Name = "entry";
    src.ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
    src.XPercent = 10;
    src.HeightPercent = 40;
    src.X = 5;
    src.IntVal1 = 7;
    src.StrVal2 = "slot A";
    src.AccuracyPercent = 55;
    src.DisplayInCamera = false;
    src.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA);
    src.Objects = MakeList<int32_t>(0, 2);
    src.SnapshotCameraIds = MakeList<int32_t>(1);
    src.RecordCameraIds = MakeList<int32_t>(2);
    src.ActiveSmartControls = MakeList<ActiveSmartControl>(ActiveSmartControl{});
    src.ExtActionSetting.SpeakContent = "welcome";
    src.ExtActionSetting.EnableTTSServer = true;
    auto window = Window(8, 0, 17, 30);
    src.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(window);

    VAShape dst;
    dst.CopyFrom(src);
    EXPECT_EQ(dst.Id, 1234);
    EXPECT_EQ(dst.Name, "entry");
    EXPECT_EQ(dst.ShapeType, VA_SHAPE_TYPE_ENUM::RECTANGLE);
    EXPECT_EQ(dst.XPercent, 10);
    EXPECT_EQ(dst.HeightPercent, 40);
    EXPECT_EQ(dst.X, 5);
    EXPECT_EQ(dst.IntVal1, 7);
    EXPECT_EQ(dst.StrVal2, "slot A");
    EXPECT_EQ(dst.AccuracyPercent, 55);
    EXPECT_FALSE(dst.DisplayInCamera);
    // Shared lists of plain values.
    EXPECT_EQ(dst.Behaviors, src.Behaviors);
    EXPECT_EQ(dst.Objects, src.Objects);
    EXPECT_EQ(dst.SnapshotCameraIds, src.SnapshotCameraIds);
    EXPECT_EQ(dst.RecordCameraIds, src.RecordCameraIds);
    EXPECT_EQ(dst.ActiveSmartControls, src.ActiveSmartControls);
    // The announcement is the copy's own.
    EXPECT_EQ(dst.ExtActionSetting.SpeakContent, "welcome");
    EXPECT_TRUE(dst.ExtActionSetting.EnableTTSServer);
    // The announcement is held by value, so a later edit of the source does not reach the copy.
    src.ExtActionSetting.SpeakContent = "changed";
    EXPECT_EQ(dst.ExtActionSetting.SpeakContent, "welcome");
    // A new list of the same windows.
    ASSERT_NE(dst.ActiveTimes, nullptr);
    // Adding or removing a window in one shape leaves the other alone, but editing a window
    // changes both, because the two lists hold the same window records.
    EXPECT_NE(dst.ActiveTimes, src.ActiveTimes);
    ASSERT_EQ(dst.ActiveTimes->size(), 1u);
    EXPECT_EQ((*dst.ActiveTimes)[0], window);

    VAShape noWindows, copy;
    copy.CopyFrom(noWindows);
    // A source without windows gives the copy an empty list and not null. With the
    // image-processing option on, this difference alone makes a shape compare as changed against
    // its own copy.
    ASSERT_NE(copy.ActiveTimes, nullptr);
    EXPECT_TRUE(copy.ActiveTimes->empty());
}

// The copied type decides which geometry moves. A polygon takes the points if the source has any,
// a line takes its four points only if none is missing, and a rectangle takes neither. Where
// nothing is taken, the target keeps its old geometry, even under a new type.
TEST(SettingsModelCopy, ShapeGeometryFollowsTheCopiedType) {
    struct Case {
        const char* name;
        VA_SHAPE_TYPE_ENUM type;
        bool srcPoints;
        bool srcLine;      // all four line points
        bool srcNoArrow2;  // the line points without Arrow2
        bool pointsFromSrc;
        bool lineFromSrc;
    } cases[] = {
        {"polygon with points", VA_SHAPE_TYPE_ENUM::POLYGON, true, false, false, true, false},
        {"polygon without points", VA_SHAPE_TYPE_ENUM::POLYGON, false, false, false, false, false},
        {"polygon ignores line points", VA_SHAPE_TYPE_ENUM::POLYGON, false, true, false, false, false},
        {"line with four points", VA_SHAPE_TYPE_ENUM::CROSS_LINE, false, true, false, false, true},
        {"line without arrow2", VA_SHAPE_TYPE_ENUM::CROSS_LINE, false, false, true, false, false},
        {"line ignores polygon points", VA_SHAPE_TYPE_ENUM::CROSS_LINE, true, false, false, false, false},
        {"rectangle with both", VA_SHAPE_TYPE_ENUM::RECTANGLE, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VAShape src;
        src.ShapeType = c.type;
        if (c.srcPoints) src.Points = MakeList<PointRef>(Pt(1, 2), Pt(3, 4));
        if (c.srcLine || c.srcNoArrow2) AddLine(src);
        // Removes one of the four points after AddLine, to show that an incomplete line is skipped
        // as a whole and not copied in part.
        if (c.srcNoArrow2) src.Arrow2.reset();

        VAShape dst;
        // The target starts with geometry of its own, so the pointer checks below can tell what
        // was taken from the source and what was left in place.
        auto ownPoints = MakeList<PointRef>(Pt(9, 9));
        auto ownP1 = Pt(8, 8), ownP2 = Pt(7, 7), ownA1 = Pt(6, 6), ownA2 = Pt(5, 5);
        dst.Points = ownPoints;
        dst.P1 = ownP1;
        dst.P2 = ownP2;
        dst.Arrow1 = ownA1;
        dst.Arrow2 = ownA2;
        dst.CopyFrom(src);

        if (c.pointsFromSrc) {
            ASSERT_NE(dst.Points, nullptr);
            EXPECT_NE(dst.Points, src.Points);  // a new list...
            ASSERT_EQ(dst.Points->size(), 2u);
            EXPECT_EQ((*dst.Points)[0], (*src.Points)[0]);  // ...of the same point records
            EXPECT_EQ((*dst.Points)[1], (*src.Points)[1]);
        } else {
            EXPECT_EQ(dst.Points, ownPoints);
        }
        if (c.lineFromSrc) {
            // The line points are the source's own records and not clones, so moving one later
            // moves it in both shapes.
            EXPECT_EQ(dst.P1, src.P1);
            EXPECT_EQ(dst.P2, src.P2);
            EXPECT_EQ(dst.Arrow1, src.Arrow1);
            EXPECT_EQ(dst.Arrow2, src.Arrow2);
        } else {
            EXPECT_EQ(dst.P1, ownP1);
            EXPECT_EQ(dst.P2, ownP2);
            EXPECT_EQ(dst.Arrow1, ownA1);
            EXPECT_EQ(dst.Arrow2, ownA2);
        }
    }
}

// A setting is copied more deeply than a shape: the target gets new shape records and a server
// setting of its own, so edits to either do not reach the source. The shapes keep their ids.
TEST(SettingsModelCopy, SettingCopyMakesNewShapesAndOwnServerSetting) {
    VASetting src;
    src.VAIndex = 3;
    src.EnablePlateDetect = false;
    src.CameraPosition = -12;
    src.Steep = 9;
    src.ProvincePriority = "51";
    src.FromVerifyTime = "20:00:00";
    src.CameraVAFTPUserName = "ftp";
    src.MotionDirection = MOTION_DIRECTION_ENUM::TOP_DOWN;
    auto a = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE);
    auto b = Shape(VA_SHAPE_TYPE_ENUM::MASK);
    src.VaShapes = MakeList<VAShapeRef>(a, b);
    src.anotherServerVASetting->ServerAddress = "x,y";
    src.anotherServerVASetting->Password = "p";

    VASetting dst;
    EXPECT_EQ(dst.anotherServerVASetting->GetServerAddressList(), nullptr);  // no address: null
    dst.anotherServerVASetting->ServerAddress = "old";
    // This call fills the address cache with the old value. Without it, the check after the copy
    // would pass even if CopyFrom left the cache alone.
    ASSERT_NE(dst.anotherServerVASetting->GetServerAddressList(), nullptr);  // caches "old"
    dst.CopyFrom(src);
    EXPECT_EQ(dst.VAIndex, 3);
    EXPECT_FALSE(dst.EnablePlateDetect);
    EXPECT_EQ(dst.CameraPosition, -12);
    EXPECT_EQ(dst.Steep, 9);
    EXPECT_EQ(dst.ProvincePriority, "51");
    EXPECT_EQ(dst.FromVerifyTime, "20:00:00");
    EXPECT_EQ(dst.CameraVAFTPUserName, "ftp");
    EXPECT_EQ(dst.MotionDirection, MOTION_DIRECTION_ENUM::TOP_DOWN);
    ASSERT_NE(dst.VaShapes, nullptr);
    EXPECT_NE(dst.VaShapes, src.VaShapes);
    ASSERT_EQ(dst.VaShapes->size(), 2u);
    EXPECT_NE((*dst.VaShapes)[0], a);  // new shape records
    EXPECT_EQ((*dst.VaShapes)[0]->Id, a->Id);
    EXPECT_EQ((*dst.VaShapes)[1]->ShapeType, VA_SHAPE_TYPE_ENUM::MASK);
    EXPECT_NE(dst.anotherServerVASetting.get(), src.anotherServerVASetting.get());
    EXPECT_EQ(dst.anotherServerVASetting->Password, "p");
    auto list = dst.anotherServerVASetting->GetServerAddressList();  // the cache was dropped
    ASSERT_NE(list, nullptr);
    // The address "x,y" is split at the comma into two entries; the cached list would still hold
    // the single entry "old".
    EXPECT_EQ(*list, (std::vector<std::string>{"x", "y"}));

    VASetting empty;
    dst.CopyFrom(empty);
    // A null shape list is copied as null and replaces the two shapes held before. This differs
    // from a shape's windows, where null becomes an empty list.
    EXPECT_EQ(dst.VaShapes, nullptr);

    // A missing server setting is made; a source without one leaves it at the defaults.
    VASetting noServer;
    noServer.anotherServerVASetting.reset();
    VASetting target;
    target.anotherServerVASetting.reset();
    target.CopyFrom(noServer);
    ASSERT_NE(target.anotherServerVASetting, nullptr);
    EXPECT_EQ(target.anotherServerVASetting->ServerAddress, "");
}

TEST(SettingsModelCopy, CopyingARecordOntoItselfKeepsItsShapes) {
    VASetting s;
    s.VaShapes = MakeList<VAShapeRef>(Shape(VA_SHAPE_TYPE_ENUM::POLYGON));
    (*s.VaShapes)[0]->Points = MakeList<PointRef>(Pt(1, 1));
    // Here the source and the target are one object. A copy that cleared its own list before
    // reading the source's would lose the shapes, so the list and the polygon's points are both
    // checked afterwards.
    s.CopyFrom(s);
    ASSERT_NE(s.VaShapes, nullptr);
    ASSERT_EQ(s.VaShapes->size(), 1u);
    EXPECT_NE((*s.VaShapes)[0]->Points, nullptr);

    VAShape shape;
    shape.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD);
    shape.CopyFrom(shape);
    ASSERT_NE(shape.Behaviors, nullptr);
    EXPECT_EQ(shape.Behaviors->size(), 1u);
    ASSERT_NE(shape.ActiveTimes, nullptr);
    // Even a self-copy turns missing windows from null into an empty list, so CopyFrom(*this) is
    // not entirely without effect.
    EXPECT_TRUE(shape.ActiveTimes->empty());
}

// ---- Comparisons ----

struct ShapeCase {
    const char* name;
    bool option;  // IsSupportImageProcessing
    // Given to both sides first; a case that needs differing types changes the source afterwards.
    VA_SHAPE_TYPE_ENUM receiverType;
    std::function<void(VAShape&)> both;    // applied to receiver and source
    // Runs last on the source, so it can override what both has set.
    std::function<void(VAShape&)> source;  // applied to the source only
    bool changed;
};

// Fills the slot of a step that has nothing to do. An empty std::function in its place would throw
// when the loop calls it.
void Nothing(VAShape&) {}

// With the option off, only the display flag and the geometry of rectangle-like shapes count. With
// it on, the texts, numbers, lists, windows and the points of polygons and lines count as well.
// The id, the editor pixels and the shape type are not compared in either mode.
TEST(SettingsModelCompare, ShapeComparisonRules) {
    using T = VA_SHAPE_TYPE_ENUM;
    // Comparing with NaN yields false, so a check written as difference > 0.7 would let it through
    // as unchanged. The table expects a change.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rectangle percentages have a tolerance of 0.7. As doubles, 10.7 - 10 comes out slightly
    // below 0.7, so only the case that starts from 0 meets the limit exactly; both count as
    // unchanged, and 0.71 in either direction is a change.
    auto rect = [](VAShape& s) {
        s.XPercent = 10;
        s.YPercent = 20;
        s.WidthPercent = 30;
        s.HeightPercent = 40;
    };
    // Each call builds a new list with new points, so two sides prepared this way are equal in
    // content but not in pointers.
    auto polygonPoints = [](VAShape& s) { s.Points = MakeList<PointRef>(Pt(1, 1), Pt(2, 2), Pt(3, 3)); };
    auto line = [](VAShape& s) { AddLine(s); };
    const ShapeCase cases[] = {
        {"default shapes with different ids", false, T::NONE, Nothing, Nothing, false},
        {"default shapes with different ids, option on", true, T::NONE, Nothing, Nothing, false},
        {"only the type differs", false, T::RECTANGLE, rect, [](VAShape& s) { s.ShapeType = T::POLYGON; }, false},
        {"only the type differs, option on", true, T::RECTANGLE, rect, [](VAShape& s) { s.ShapeType = T::MASK; },
         false},
        {"x moved by exactly 0.7", false, T::RECTANGLE, rect, [](VAShape& s) { s.XPercent = 10.7; }, false},
        {"x moved from 0 by exactly 0.7", false, T::RECTANGLE, Nothing, [](VAShape& s) { s.XPercent = 0.7; }, false},
        {"height moved from 0.7 to 0", false, T::RECTANGLE, [](VAShape& s) { s.HeightPercent = 0.7; },
         [](VAShape& s) { s.HeightPercent = 0; }, false},
        {"x moved by 0.71", false, T::RECTANGLE, rect, [](VAShape& s) { s.XPercent = 10.71; }, true},
        {"x moved by -0.71", false, T::RECTANGLE, rect, [](VAShape& s) { s.XPercent = 9.29; }, true},
        {"y moved by 0.5", false, T::RECTANGLE, rect, [](VAShape& s) { s.YPercent = 20.5; }, false},
        {"width moved by 1", false, T::RECTANGLE, rect, [](VAShape& s) { s.WidthPercent = 31; }, true},
        {"height moved by -1", false, T::MASK, rect, [](VAShape& s) { s.HeightPercent = 39; }, true},
        {"x not a number", false, T::RECTANGLE, rect, [nan](VAShape& s) { s.XPercent = nan; }, true},
        {"editor pixels differ", true, T::RECTANGLE, rect, [](VAShape& s) { s.X = 400; s.Width = 9; }, false},
        {"id differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.Id = 1; }, false},
        {"display flag differs", false, T::RECTANGLE, rect, [](VAShape& s) { s.DisplayInCamera = false; }, true},
        {"name differs, option off", false, T::RECTANGLE, rect, [](VAShape& s) { s.Name = "x"; }, false},
        {"name differs, option on", true, T::RECTANGLE, rect, [](VAShape& s) { s.Name = "x"; }, true},
        {"accuracy differs slightly", true, T::RECTANGLE, rect, [](VAShape& s) { s.AccuracyPercent = 97.0001f; },
         true},
        {"max ratio differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.MaxRatio = 21; }, true},
        {"int value 5 differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.IntVal5 = 0; }, true},
        {"text value 1 differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.StrVal1 = "a"; }, true},
        {"send api list differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.SendApiList = "h"; }, true},
        {"announcement differs", true, T::RECTANGLE, rect, [](VAShape& s) { s.ExtActionSetting.SpeakContent = "a"; },
         true},
        {"objects null against empty", true, T::RECTANGLE, rect,
         [](VAShape& s) { s.Objects = MakeList<int32_t>(); }, true},
        {"objects both null", true, T::RECTANGLE, rect, Nothing, false},
        {"objects same values in other lists", true, T::RECTANGLE,
         [](VAShape& s) { s.Objects = MakeList<int32_t>(1, 2); }, [](VAShape& s) { s.Objects = MakeList<int32_t>(1, 2); },
         false},
        {"objects differ at one position", true, T::RECTANGLE,
         [](VAShape& s) { s.Objects = MakeList<int32_t>(1, 2); }, [](VAShape& s) { s.Objects = MakeList<int32_t>(1, 3); },
         true},
        {"behaviours differ in count", true, T::RECTANGLE,
         [](VAShape& s) { s.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD); },
         [](VAShape& s) { s.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD, BEHAVIOR_ENUM::ENTER_AREA); },
         true},
        {"behaviours differ, option off", false, T::RECTANGLE, rect,
         [](VAShape& s) { s.Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::CROWD); }, false},
        {"record camera ids differ", true, T::RECTANGLE, rect,
         [](VAShape& s) { s.RecordCameraIds = MakeList<int32_t>(3); }, true},
        {"windows equal, only IsActive differs", true, T::RECTANGLE,
         [](VAShape& s) { s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(8, 0, 17, 30)); },
         [](VAShape& s) {
             // The windows have equal hours and minutes and differ only in the active flag, so
             // switching a window on or off is not reported as a change of the shape.
             auto w = Window(8, 0, 17, 30);
             w->IsActive = false;
             s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(w);
         },
         false},
        {"window end differs", true, T::RECTANGLE,
         [](VAShape& s) { s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(8, 0, 17, 30)); },
         [](VAShape& s) { s.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(8, 0, 17, 31)); }, true},
        {"smart control contacts differ", true, T::RECTANGLE,
         [](VAShape& s) { s.ActiveSmartControls = MakeList<ActiveSmartControl>(ActiveSmartControl{"1", "2_a_5"}); },
         [](VAShape& s) { s.ActiveSmartControls = MakeList<ActiveSmartControl>(ActiveSmartControl{"1", "2_a_6"}); },
         true},
        {"polygon without points on both sides", true, T::POLYGON, Nothing, Nothing, true},
        {"polygon without points, option off", false, T::POLYGON, Nothing, Nothing, false},
        {"polygon with equal points", true, T::POLYGON, polygonPoints, Nothing, false},
        {"polygon with one point moved", true, T::POLYGON, polygonPoints,
         [](VAShape& s) { s.Points = MakeList<PointRef>(Pt(1, 1), Pt(2, 2.5), Pt(3, 3)); }, true},
        {"polygon with a point fewer", true, T::POLYGON, polygonPoints,
         [](VAShape& s) { s.Points = MakeList<PointRef>(Pt(1, 1), Pt(2, 2)); }, true},
        {"polygon rectangle percentages are not compared", false, T::POLYGON, Nothing,
         [](VAShape& s) { s.XPercent = 50; }, false},
        {"line without P1 on both sides", true, T::CROSS_LINE,
         [](VAShape& s) {
             AddLine(s);
             // Both sides lose P1 here, and the case still expects a change: a line or polygon
             // without its points counts as changed when the option is on, even against an equally
             // incomplete one.
             s.P1.reset();
         },
         Nothing, true},
        {"line with equal points", true, T::CROSS_LINE, line, Nothing, false},
        {"line arrow end moved", true, T::CROSS_LINE, line, [](VAShape& s) { s.Arrow2 = Pt(4, 4.01); }, true},
        {"line points differ, option off", false, T::CROSS_LINE, line, [](VAShape& s) { s.P1 = Pt(50, 50); }, false},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard for each case puts the option back before the next one, so the order of the
        // table does not matter.
        ImageProcessingOption option(c.option);
        VAShape receiver, src;
        receiver.ShapeType = src.ShapeType = c.receiverType;
        // The step runs once for each side instead of copying one to the other, because CopyFrom
        // would share lists and turn missing windows into an empty list, which changes the result.
        c.both(receiver);
        c.both(src);
        c.source(src);
        // The receiver's type selects the geometry rule, so for a rectangle whose source became a
        // polygon, the rectangle percentages are still what is compared.
        EXPECT_EQ(receiver.IsChanged(src), c.changed);
    }
}

TEST(SettingsModelCompare, AShapeWithoutWindowsDiffersFromItsOwnCopyWithTheOptionOn) {
    VAShape shape;
    shape.ShapeType = VA_SHAPE_TYPE_ENUM::RECTANGLE;
    VAShape copy;
    // The copy is made before any window is set, so shape has a null list and copy an empty one.
    copy.CopyFrom(shape);
    {
        ImageProcessingOption option(true);
        EXPECT_TRUE(shape.IsChanged(copy));
        // The difference between null and empty counts in both directions, so swapping receiver
        // and source does not help.
        EXPECT_TRUE(copy.IsChanged(shape));
    }
    {
        ImageProcessingOption option(false);
        EXPECT_FALSE(shape.IsChanged(copy));
    }
    // With windows on both sides the copy compares unchanged.
    shape.ActiveTimes = MakeList<std::shared_ptr<ActiveTime>>(Window(1, 0, 2, 0));
    // A second copy is needed: the first one still has the empty list from when the shape had no
    // windows.
    copy.CopyFrom(shape);
    ImageProcessingOption option(true);
    EXPECT_FALSE(shape.IsChanged(copy));
}

TEST(SettingsModelCompare, SettingComparisonRules) {
    struct Case {
        const char* name;
        // Applied to both sides first, then source changes only the second record; changed is the
        // answer expected from the receiver.
        std::function<void(VASetting&)> both;
        std::function<void(VASetting&)> source;
        bool changed;
    };
    auto none = [](VASetting&) {};
    // Builds a new shape at each call, so the two sides start with different records and ids. The
    // ids do not count as a difference.
    auto oneShape = [](VASetting& v) { v.VaShapes = MakeList<VAShapeRef>(Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE)); };
    // Most entries change one field of the source. The last one shows a one-sided rule: a source
    // without a server setting is no change, even though the receiver has a user name.
    const Case cases[] = {
        {"defaults", none, none, false},
        {"vaIndex", none, [](VASetting& v) { v.VAIndex = 0; }, true},
        {"plate detection", none, [](VASetting& v) { v.EnablePlateDetect = false; }, true},
        {"motion direction", none, [](VASetting& v) { v.MotionDirection = MOTION_DIRECTION_ENUM::DOWN_TOP; }, true},
        {"camera position", none, [](VASetting& v) { v.CameraPosition = 158; }, true},
        {"steep", none, [](VASetting& v) { v.Steep = 1; }, true},
        {"verify time", none, [](VASetting& v) { v.ToVerifyTime = "07:00:00"; }, true},
        {"province null against empty", none, [](VASetting& v) { v.ProvincePriority = ""; }, true},
        {"ftp user", none, [](VASetting& v) { v.CameraVAFTPUserName = "u"; }, true},
        {"processing period", none, [](VASetting& v) { v.VAProcessingTimeMS = 60; }, true},
        {"shapes on one side", none, oneShape, true},
        {"shapes on both sides", oneShape, none, false},
        {"shape counts 1 and 2", oneShape,
         [](VASetting& v) { v.VaShapes->push_back(Shape(VA_SHAPE_TYPE_ENUM::MASK)); }, true},
        {"a shape moved", oneShape, [](VASetting& v) { (*v.VaShapes)[0]->WidthPercent = 5; }, true},
        {"server password", none, [](VASetting& v) { v.anotherServerVASetting->Password = "secret"; }, true},
        {"server address", none, [](VASetting& v) { v.anotherServerVASetting->ServerAddress = "a"; }, true},
        {"advanced detector", none, [](VASetting& v) { v.anotherServerVASetting->EnableAdvancedDetectPlate = true; },
         true},
        {"original image size", none, [](VASetting& v) { v.anotherServerVASetting->SendOriginalImageSize = true; },
         true},
        {"source without server setting", [](VASetting& v) { v.anotherServerVASetting->Username = "x"; },
         [](VASetting& v) { v.anotherServerVASetting.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The option is off here, so a shape in the list counts as changed only through its
        // display flag or its geometry, such as the width of 5 in one case.
        ImageProcessingOption option(false);
        VASetting receiver, src;
        c.both(receiver);
        c.both(src);
        // The shapes of both sides must be separate records with equal content.
        if (receiver.VaShapes) {
            VASetting fresh;
            fresh.CopyFrom(receiver);
            // The source takes over the list from fresh, which shared ownership keeps alive after
            // fresh is gone. CopyFrom made new shape records, so the edits below do not touch the
            // receiver's shapes.
            src.VaShapes = fresh.VaShapes;
        }
        // This must follow the replacement of the shapes, or a shape added or moved by the case
        // would be overwritten.
        c.source(src);
        EXPECT_EQ(receiver.IsChanged(src), c.changed);
    }
}

TEST(SettingsModelCompare, SettingComparisonMakesAMissingServerSetting) {
    VASetting receiver, src;
    receiver.anotherServerVASetting.reset();
    // The comparison writes to its receiver: a missing server setting is created with defaults and
    // then equals the source's defaults. Callers must not treat IsChanged as a pure read, for
    // example when several threads share the record.
    EXPECT_FALSE(receiver.IsChanged(src));
    EXPECT_NE(receiver.anotherServerVASetting, nullptr);
}

TEST(SettingsModelCompare, SmallRecordComparisons) {
    VAShapePoint a, b;
    b.X = 100;  // editor pixels do not count
    EXPECT_FALSE(a.IsChanged(b));
    // Points are compared without the 0.7 tolerance of the rectangle percentages, so a step of
    // 0.001 is already a change.
    b.YPercent = 0.001;
    EXPECT_TRUE(a.IsChanged(b));

    VAShapeExtActionSetting e1, e2;
    EXPECT_FALSE(e1.IsChanged(e2));
    e2.SpeakOnlyIdenityfingCustomer = false;
    EXPECT_TRUE(e1.IsChanged(e2));

    ActiveTime t1, t2;
    t2.IsActive = false;
    // IsEqual answers the opposite question from IsChanged, so true means no difference here. The
    // active flag is left out, while a single minute counts.
    EXPECT_TRUE(t1.IsEqual(t2));
    t2.ToMinute = 1;
    EXPECT_FALSE(t1.IsEqual(t2));

    ActiveSmartControl c1, c2;
    EXPECT_FALSE(c1.IsChanged(c2));
    // An id that was not set and an empty id are different values, so this is a change.
    c2.SmartControlId = "";
    EXPECT_TRUE(c1.IsChanged(c2));
}

// ---- Queries ----

TEST(SettingsModelQueries, ImageProcessingShapes) {
    VASetting none;
    // Null means that there is no shape list at all. A list in which no shape qualifies gives an
    // empty result instead, so callers have to handle both.
    EXPECT_EQ(none.GetImageProcessingVAShapes(), nullptr);

    VASetting unusable;
    // Each of these five shapes is rejected for its own reason: a mask, an inactive area, a
    // polygon without points, a line with one arrow end missing and a shape without a type.
    auto mask = Shape(VA_SHAPE_TYPE_ENUM::MASK);
    auto inactive = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE, false);
    auto polygonNoPoints = Shape(VA_SHAPE_TYPE_ENUM::POLYGON);
    auto lineNoArrow1 = Shape(VA_SHAPE_TYPE_ENUM::CROSS_LINE);
    AddLine(*lineNoArrow1);
    lineNoArrow1->Arrow1.reset();
    auto typeNone = Shape(VA_SHAPE_TYPE_ENUM::NONE);
    unusable.VaShapes = MakeList<VAShapeRef>(mask, inactive, polygonNoPoints, lineNoArrow1, typeNone);
    auto empty = unusable.GetImageProcessingVAShapes();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->empty());

    VASetting usable;
    // Behaviours are not required for this query. The switches tested further down do ask for
    // them, so a shape listed here can still leave image processing off.
    auto rectNoBehaviours = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE);
    auto polygon = Shape(VA_SHAPE_TYPE_ENUM::POLYGON, true, MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::PARKING_LOT));
    polygon->Points = MakeList<PointRef>(Pt(1, 1), Pt(5, 1), Pt(5, 5));
    auto line = Shape(VA_SHAPE_TYPE_ENUM::CROSS_LINE);
    AddLine(*line);
    usable.VaShapes = MakeList<VAShapeRef>(mask, rectNoBehaviours, polygon, lineNoArrow1, line);
    auto got = usable.GetImageProcessingVAShapes();
    ASSERT_NE(got, nullptr);
    // Of five shapes, the mask and the incomplete line drop out. The remaining three keep the
    // order of the setting.
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0]->Id, rectNoBehaviours->Id);
    EXPECT_EQ((*got)[1]->Id, polygon->Id);
    EXPECT_EQ((*got)[2]->Id, line->Id);
    EXPECT_NE((*got)[1], polygon);  // copies, not the stored shapes
    // The copies are new shapes but still hold the original point records, so moving a point in
    // the result would move it in the stored setting.
    EXPECT_EQ((*(*got)[1]->Points)[0], (*polygon->Points)[0]);
    EXPECT_EQ((*got)[2]->P1, line->P1);
}

TEST(SettingsModelQueries, FaceAndImageProcessingSwitches) {
    VASetting s;
    // A setting without a shape list answers false to both questions.
    EXPECT_FALSE(s.IsEnableFaceDetection());
    EXPECT_FALSE(s.IsEnableImageProcessing());

    // Face detection looks at any shape type but needs the shape active.
    s.VaShapes = MakeList<VAShapeRef>(
        Shape(VA_SHAPE_TYPE_ENUM::MASK, false, MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::FACE_DETECTOR)));
    EXPECT_FALSE(s.IsEnableFaceDetection());
    (*s.VaShapes)[0]->ActiveArea = true;
    EXPECT_TRUE(s.IsEnableFaceDetection());
    EXPECT_FALSE(s.IsEnableImageProcessing());  // a MASK is never an analytics area

    // Image processing needs behaviours.
    s.VaShapes = MakeList<VAShapeRef>(Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE, true, MakeList<BEHAVIOR_ENUM>()));
    EXPECT_FALSE(s.IsEnableImageProcessing());
    (*s.VaShapes)[0]->Behaviors = MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA);
    EXPECT_TRUE(s.IsEnableImageProcessing());
    (*s.VaShapes)[0]->ShapeType = VA_SHAPE_TYPE_ENUM::POLYGON;  // now it lacks its points
    // The behaviour is still there; changing the type alone switches image processing off, because
    // a polygon needs points and this shape has none.
    EXPECT_FALSE(s.IsEnableImageProcessing());
}

TEST(SettingsModelQueries, ShapeDrivenMotionRecording) {
    struct Case {
        const char* name;
        bool option;
        BEHAVIOR_ENUM behavior;
        // Goes into EnableRecordCamera. The camera list has no effect while this is false, even if
        // it names the right camera.
        bool recordCamera;
        SharedList<int32_t> ids;
        bool expected;
    } cases[] = {
        {"option off", false, BEHAVIOR_ENUM::FACE_DETECTOR, true, MakeList<int32_t>(3), false},
        {"face detector", true, BEHAVIOR_ENUM::FACE_DETECTOR, false, nullptr, true},
        {"records camera 3", true, BEHAVIOR_ENUM::ENTER_AREA, true, MakeList<int32_t>(1, 3), true},
        {"records camera 4 only", true, BEHAVIOR_ENUM::ENTER_AREA, true, MakeList<int32_t>(4), false},
        {"record switch off", true, BEHAVIOR_ENUM::ENTER_AREA, false, MakeList<int32_t>(3), false},
        {"no camera list", true, BEHAVIOR_ENUM::ENTER_AREA, true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessingOption option(c.option);
        VASetting s;
        auto shape = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE, true, MakeList<BEHAVIOR_ENUM>(c.behavior));
        shape->EnableRecordCamera = c.recordCamera;
        shape->RecordCameraIds = c.ids;
        s.VaShapes = MakeList<VAShapeRef>(shape);
        // The question is put for camera 3. A face detector answers yes without any camera list,
        // another behaviour only if recording is on and the list contains 3, and the option being
        // off overrules both.
        EXPECT_EQ(s.IsVaShapeEnableMotionRecord(3), c.expected);
    }
    // A shape without behaviours is not usable, so it records nothing.
    ImageProcessingOption option(true);
    VASetting s;
    // The switch and the camera list are as in the positive case, so the missing behaviours alone
    // cause the false below.
    auto shape = Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE);
    shape->EnableRecordCamera = true;
    shape->RecordCameraIds = MakeList<int32_t>(3);
    s.VaShapes = MakeList<VAShapeRef>(shape);
    EXPECT_FALSE(s.IsVaShapeEnableMotionRecord(3));
}

// The address is split at commas and nothing is trimmed or dropped: "a,b,,c" gives four entries
// with an empty third one, "a," gives two, and blanks around a name stay. Only an empty address
// gives null.
TEST(SettingsModelQueries, ServerAddressList) {
    struct Case {
        const char* address;
        std::vector<std::string> expected;
        bool null;
    } cases[] = {
        {"a,b,,c", {"a", "b", "", "c"}, false},
        {"", {}, true},
        {"http://one:80", {"http://one:80"}, false},
        {" a , b", {" a ", " b"}, false},
        {"a,", {"a", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        AnotherServerVASetting s;
        s.ServerAddress = c.address;
        auto list = s.GetServerAddressList();
        if (c.null) {
            EXPECT_EQ(list, nullptr);
        } else {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(*list, c.expected);
        }
    }

    // The list is kept until the next copy, even when the address changes directly.
    AnotherServerVASetting s;
    s.ServerAddress = "a,b";
    auto first = s.GetServerAddressList();
    s.ServerAddress = "c";
    // The same pointer comes back although the address is now "c". Code that assigns ServerAddress
    // on a record already asked for its list keeps getting the old servers; CopyFrom is what drops
    // the list.
    EXPECT_EQ(s.GetServerAddressList(), first);
    AnotherServerVASetting other;
    other.ServerAddress = "d,e,f";
    s.CopyFrom(other);
    ASSERT_NE(s.GetServerAddressList(), nullptr);
    // Three entries can come only from "d,e,f", as the cached list had two.
    EXPECT_EQ(s.GetServerAddressList()->size(), 3u);
}

// Entries are separated by commas and their fields by underscores: the first field is the id and
// the third the time. For id 3, "12_x_7,3_y_15" skips the entry of 12 and gives 15. The id must
// match as a whole, so 33 and 13 do not count, and the first matching entry wins.
TEST(SettingsModelQueries, AutoOffContactTime) {
    struct Case {
        const char* id;
        std::optional<std::string> contacts;
        // 5 is the answer when no entry matches, including missing or empty contacts. Blanks
        // around the number, a sign and further fields after it are accepted, so "3_y_-4_extra"
        // gives -4.
        int32_t expected;  // when it does not throw
        // An entry that matches but has no readable number throws instead of falling back to 5. A
        // number too large for the type throws the same std::invalid_argument, so one handler
        // covers both.
        bool throws;
    } cases[] = {
        {"3", "12_x_7,3_y_15", 15, false},
        {"3", std::nullopt, 5, false},
        {"3", "", 5, false},
        {"3", "33_x_9,13_y_8", 5, false},
        {"12", "12_x_7,3_y_15", 7, false},
        {"3", "3_a_1,3_b_2", 1, false},
        {"3", "3_y_ 15 ", 15, false},
        {"3", "3_y_-4_extra", -4, false},
        {"3", "3_y_+6", 6, false},
        {"3", "3_y", 0, true},
        {"3", "3_y_", 0, true},
        {"3", "3_y_abc", 0, true},
        {"3", "3_y_15abc", 0, true},
        {"3", "3_y_99999999999", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contacts.value_or("(null)"));
        ActiveSmartControl s;
        s.SmartControlContacts = c.contacts;
        if (c.throws)
            EXPECT_THROW(s.GetAutoOffContactTime(c.id), std::invalid_argument);
        else
            EXPECT_EQ(s.GetAutoOffContactTime(c.id), c.expected);
    }
    ActiveSmartControl s;
    s.SmartControlContacts = "12_x_7,3_y_15";
    // The overload that takes a number must find the same entry as the text "3" does.
    EXPECT_EQ(s.GetAutoOffContactTime(3), 15);
}

// Hours and minutes are padded to at least two digits but not cut or checked for range, so an hour
// of 100 prints as 100:07. Two blanks stand on each side of the dash.
TEST(SettingsModelQueries, WindowText) {
    struct Case {
        int fh, fm, th, tm;
        const char* text;
    } cases[] = {
        {7, 5, 18, 30, "07:05  -  18:30"},
        {0, 0, 23, 59, "00:00  -  23:59"},
        {12, 0, 100, 7, "12:00  -  100:07"},
    };
    for (const Case& c : cases) EXPECT_EQ(Window(c.fh, c.fm, c.th, c.tm)->ToTimeString(), c.text);
}
