// The binding's configuration of a camera from its shapes: which shapes are used, the flags and
// periods they give, what the module is told and logged, and the clearing of a camera.
#include <map>

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "analytics/AnalyticsStore.h"
#include "base/GlobalProvider.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"
#include "support/TempDir.h"

namespace {

// Configures a camera of an ImageProcessing_API from lists of shapes and checks the outcome from
// three sides: the camera's snapshot, the calls recorded by the scripted module's control, and the
// log. The parameterised suite sends one shape list per row through set_camera_area_info and
// compares areas, flags and periods; the plain tests take single situations such as a failed
// update, a null list or a clearing. Both fixtures replace the store's hooks while they live. The
// scripted module has to be loaded before a camera is configured, because the control that the
// checks read comes from that load.
constexpr int kCam = 4;

// Store answers of the test: shapes named "off hours" are outside their windows; every drop of
// restart records is written down.
struct StoreHooks {
    // The hooks in force are saved first because the destructor puts them back. The second lambda
    // captures this, so the installed hooks must not outlive the object.
    StoreHooks() {
        before = AnalyticsStore::Installed();
        AnalyticsStore::Install({[](int32_t, const VAShape& s) { return s.Name != "off hours"; },
                                 [this](int32_t cam, const std::optional<std::string>& id) {
                                     // A missing id is written as "all": a drop for shape 11 of
                                     // camera 4 reads "4:11", a drop for the whole camera "4:all".
                                     drops.push_back(std::to_string(cam) + ":" + id.value_or("all"));
                                 }});
    }
    ~StoreHooks() { AnalyticsStore::Install(before); }
    AnalyticsStore::Hooks before;
    std::vector<std::string> drops;
};

// The five switches are compared as one value. Table rows fill them in this order, and an empty {}
// means that nothing is switched on.
struct Flags {
    bool objects = false, tracking = false, face = false, parking = false, draw = false;
};
bool operator==(const Flags& a, const Flags& b) {
    return a.objects == b.objects && a.tracking == b.tracking && a.face == b.face && a.parking == b.parking &&
           a.draw == b.draw;
}
// gtest prints a failed comparison through this operator, so the differing flag can be read by
// name.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "{objects " << f.objects << ", tracking " << f.tracking << ", face " << f.face << ", parking "
              << f.parking << ", draw " << f.draw << "}";
}

// One row of the table. The shapes are given as a function that the test body calls, so a run
// builds its own list and changes to a shape cannot leak into another row.
struct ConfigCase {
    const char* name;
    std::function<std::shared_ptr<VAShapeList>()> shapes;
    int8_t viewMode;
    bool wanted;
    int areas;
    Flags flags;
    // Only the view mode 2 row sets this to false. Rows whose shapes are all skipped still expect
    // one call, with every flag off.
    bool updatecam = true;  // the module is told, with the flags above
    // 5000 is the period expected when no used shape gives another one; the face row expects 300
    // and the parking row 1200.
    int facePeriod = 5000, parkingPeriod = 5000;
};
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

class Configuration : public ::testing::TestWithParam<ConfigCase> {
protected:
    // A failed ASSERT here keeps the test body from running, so the bodies use control without a
    // null check.
    void SetUp() override {
        zt::UseTestSettings(dir.path(), false);
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
    }
    // The flag is static and one row sets it, so it is reset after every test, also after a failed
    // one.
    void TearDown() override { GlobalProvider::IsStopImageProcessing = false; }

    TempDir dir;
    // Declared before api and therefore destroyed after it: the test's hooks stay installed while
    // the API object is torn down. The same order holds for the folder above.
    StoreHooks store;
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
};

// Like the helpers below, it changes the shape in place and returns the same reference, so calls
// can be nested around a builder inside a table row.
VAShapeRef Named(VAShapeRef s, const char* name) {
    s->Name = name;
    return s;
}
VAShapeRef Scan(VAShapeRef s, int ms) {
    s->ScanTime = ms;
    return s;
}
VAShapeRef Inactive(VAShapeRef s) {
    s->ActiveArea = false;
    return s;
}
// The member to remove is passed as a pointer to member, so one helper can take away P2 as well as
// Arrow2.
VAShapeRef Without(VAShapeRef s, PointRef VAShape::*point) {
    (*s).*point = nullptr;
    return s;
}
VAShapeRef Hidden(VAShapeRef s) {
    s->DisplayInCamera = false;
    return s;
}

// The flags are checked twice, in the camera's own snapshot and in what the module received, so a
// difference between the two shows up.
TEST_P(Configuration, FlagsPeriodsAndTheModule) {
    const ConfigCase& c = GetParam();
    // This has to come before the configuration. The row is picked by its name: after a rename the
    // flag would stay unset and the row's polygon and line would be used.
    if (std::string(c.name) == "StoppedImageProcessing") GlobalProvider::IsStopImageProcessing = true;
    EXPECT_EQ(api.set_camera_area_info(c.shapes(), kCam, 1000, 1000, c.viewMode), c.wanted);
    auto s = api.snapshot(kCam);
    ASSERT_TRUE(s);
    EXPECT_EQ(int(s->areas.size()), c.areas);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Flags{s->object_analytics, s->tracking, s->face, s->parking, s->draw_shapes}), c.flags);
    EXPECT_EQ(s->face_period_ms, c.facePeriod);
    EXPECT_EQ(s->parking_period_ms, c.parkingPeriod);
    const auto calls = control->calls_of("updatecam");
    // It must be an ASSERT, since calls[0] is read below.
    ASSERT_EQ(calls.size(), c.updatecam ? 1u : 0u);
    if (c.updatecam) {
        // The draw flag is taken from the snapshot again, so this line compares just the four
        // flags read from the call.
        EXPECT_EQ((Flags{calls[0].objects, calls[0].tracking, calls[0].faces, calls[0].parking, s->draw_shapes}), c.flags);
        // The logged hasAreaEnable follows the return value, not the number of areas: the row with
        // a lone line expects False together with totalArea = 1.
        const std::string line = std::string("Update image processing success ") + std::to_string(kCam) +
                                 ", hasAreaEnable = " + (c.wanted ? "True" : "False") +
                                 ", totalArea = " + std::to_string(c.areas);
        EXPECT_NE(zt::ReadLog().find(line), std::string::npos) << line << "\n" << zt::ReadLog();
    }
}

using at::Line;
using at::Polygon;
using at::Rectangle;
using at::Shapes;
// A list object at namespace scope keeps its elements for the whole run, so the lambdas below can
// use it without a capture when they are called later.
const std::initializer_list<std::pair<double, double>> kSquare = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};

// Rows are filled by position, so one that sets a period must also write the fields before it:
// ParkingShape spells out true and 5000 to reach its 1200. The last lambda turns the row's name
// into the test's name, which gtest requires to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Configuration,
    ::testing::Values(
        ConfigCase{"ViewMode2UsesNothing", [] { return Shapes({Polygon(kSquare, {at::ENTER})}); }, 2, false, 0, {}, false},
        ConfigCase{"EnterZone", [] { return Shapes({Polygon(kSquare, {at::ENTER})}); }, 0, true, 1,
                   {true, true, false, false, true}},
        ConfigCase{"LeaveZone", [] { return Shapes({Polygon(kSquare, {at::LEAVE})}); }, 0, true, 1,
                   {true, true, false, false, true}},
        ConfigCase{"StandInZone", [] { return Shapes({Polygon(kSquare, {at::STAND})}); }, 0, true, 1,
                   {true, true, false, false, true}},
        ConfigCase{"PassingZoneNeedsNoTracks", [] { return Shapes({Polygon(kSquare, {at::PASSING})}); }, 0, true, 1,
                   {true, false, false, false, true}},
        ConfigCase{"CrowdRectangleIsNotDrawn", [] { return Shapes({Rectangle(0, 0, 50, 50, {at::CROWD})}); }, 0, true, 1,
                   {true, false, false, false, false}},
        ConfigCase{"HiddenPolygonIsNotDrawn", [] { return Shapes({Hidden(Polygon(kSquare, {at::ENTER}))}); }, 0, true, 1,
                   {true, true, false, false, false}},
        ConfigCase{"FaceShapesTakeTheShortestScan",
                   [] { return Shapes({Scan(Rectangle(0, 0, 9, 9, {at::FACE}), 800), Scan(Rectangle(0, 0, 9, 9, {at::FACE}), 300)}); },
                   0, true, 2, {false, false, true, false, false}, true, 300},
        ConfigCase{"ParkingShape", [] { return Shapes({Scan(Polygon(kSquare, {at::PARKING}), 1200)}); }, 0, true, 1,
                   {false, false, false, true, true}, true, 5000, 1200},
        ConfigCase{"LineAloneTracksButDetectsNothing", [] { return Shapes({Line({0, 50}, {100, 50}, {})}); }, 0, false, 1,
                   {false, true, false, false, true}},
        ConfigCase{"HalfDrawnLineIsSkipped", [] { return Shapes({Without(Line({0, 50}, {100, 50}), &VAShape::Arrow2)}); },
                   0, false, 0, {}},
        ConfigCase{"LineWithoutP2IsSkipped", [] { return Shapes({Without(Line({0, 50}, {100, 50}), &VAShape::P2)}); },
                   0, false, 0, {}},
        ConfigCase{"MaskIsSkipped",
                   [] {
                       // The mask carries a behaviour that would make a zone count, so its type
                       // alone is the reason for skipping it.
                       auto m = Rectangle(0, 0, 50, 50, {at::ENTER});
                       m->ShapeType = VA_SHAPE_TYPE_ENUM::MASK;
                       return Shapes({m});
                   },
                   0, false, 0, {}},
        ConfigCase{"PolygonWithoutPointsIsSkipped",
                   [] {
                       // The behaviour stays and the point list is null, not empty, so the
                       // configuration must cope with the null before it reads points.
                       auto p = Polygon(kSquare, {at::ENTER});
                       p->Points = nullptr;
                       return Shapes({p});
                   },
                   0, false, 0, {}},
        ConfigCase{"InactiveShapeIsSkipped", [] { return Shapes({Inactive(Polygon(kSquare, {at::ENTER}))}); }, 0, false, 0, {}},
        ConfigCase{"OutsideItsWindows", [] { return Shapes({Named(Polygon(kSquare, {at::ENTER}), "off hours")}); }, 0, false,
                   0, {}},
        ConfigCase{"PreviewIgnoresWindowsAndBehaviours", [] { return Shapes({Named(Polygon(kSquare, {}), "off hours")}); },
                   5, true, 1, {false, false, false, false, true}},
        ConfigCase{"StoppedImageProcessing", [] { return Shapes({Polygon(kSquare, {at::ENTER}), Line({0, 50}, {100, 50})}); },
                   0, false, 0, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// Adds a recorder of events to the setup of the first fixture. The recorder is installed after the
// module has loaded and is uninstalled in TearDown, before the members are destroyed.
class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        zt::UseTestSettings(dir.path(), false);
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
        events.install();
    }
    void TearDown() override { RecordingCallback::uninstall(); }

    TempDir dir;
    StoreHooks store;
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
    RecordingCallback events;
};

// The hook is called for the inactive shape as well, and in the order of the list, so the drops
// read 11 and then 12.
TEST_F(Binding, EveryShapeDropsItsRestartRecordsUsedOrNot) {
    auto used = Polygon(kSquare, {at::ENTER});
    used->Id = 11;
    auto skipped = Inactive(Polygon(kSquare, {at::ENTER}));
    skipped->Id = 12;
    api.set_camera_area_info(Shapes({used, skipped}), kCam, 1000, 1000, 0);
    EXPECT_EQ(store.drops, (std::vector<std::string>{"4:11", "4:12"}));
}

TEST_F(Binding, FailedUpdateIsLogged) {
    // The answer is set before the configuration. A -1 from the module changes the log line but
    // not the returned true.
    control->updatecam_answer = -1;
    EXPECT_TRUE(api.set_camera_area_info(Shapes({Polygon(kSquare, {at::ENTER})}), kCam, 1000, 1000, 0));
    EXPECT_NE(zt::ReadLog().find("Update image processing fail 4"), std::string::npos) << zt::ReadLog();
}

TEST_F(Binding, TheModelFolderGoesWhole) {
    // The folder has 5 + 300 + 1 = 306 characters, so a shorter fixed buffer on its way to the
    // module would cut it and fail the comparison.
    const std::string folder = "/srv/" + std::string(300, 'm') + "/";
    api.set_model_folder(folder);
    api.set_camera_area_info(Shapes({Polygon(kSquare, {at::ENTER})}), kCam, 1000, 1000, 0);
    const auto calls = control->calls_of("updatecam");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].folder, folder);
}

// A null list differs from a list whose shapes are all skipped: here the module gets no updatecam
// call at all.
TEST_F(Binding, AMissingShapeListIsLoggedAndUsesNothing) {
    EXPECT_FALSE(api.set_camera_area_info(nullptr, kCam, 1000, 1000, 0));
    EXPECT_NE(zt::ReadLog().find("the camera has no shape list"), std::string::npos);
    EXPECT_TRUE(control->calls_of("updatecam").empty());
}

TEST_F(Binding, ClearingBeforeAnyConfigurationDoesNothing) {
    api.clear_camera_area_info(kCam);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(store.drops.empty());
}

TEST_F(Binding, ClearingACameraWithoutAreasStillReleasesItsParking) {
    api.set_camera_area_info(Shapes({Inactive(Polygon(kSquare, {at::ENTER}))}), kCam, 1000, 1000, 0);
    // The configuration has already dropped the records of the inactive shape, so the list is
    // emptied to leave just what the clearing adds.
    store.drops.clear();
    api.clear_camera_area_info(kCam);
    EXPECT_EQ(store.drops, (std::vector<std::string>{"4:all"}));
    const auto e = events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].data1.empty());
    // The pointer is null when data2 holds another type, so it is asserted before the next line
    // dereferences it.
    ASSERT_NE(e[0].data2.get<int64_t>(), nullptr);
    EXPECT_EQ(*e[0].data2.get<int64_t>(), 0);
    EXPECT_EQ(e[0].value1, kCam);
    EXPECT_EQ(e[0].value2, 3);
    EXPECT_TRUE(control->calls_of("initcam").empty()) << "no thread and no detector touched";
}

// In contrast to the camera without areas above, this one had an area, so clearing also calls the
// module. No frame was pushed, so the single initcam call, with enable false, belongs to the
// clearing.
TEST_F(Binding, ClearingDropsTheAreasAndUnloadsTheDetector) {
    api.set_camera_area_info(Shapes({Polygon(kSquare, {at::ENTER})}), kCam, 1000, 1000, 0);
    api.clear_camera_area_info(kCam);
    auto s = api.snapshot(kCam);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->areas.empty());
    EXPECT_FALSE(s->object_analytics || s->tracking || s->draw_shapes);
    const auto calls = control->calls_of("initcam");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].enable);
}

// Camera numbers 100 and -1 are refused when configuring and when pushing. The pause is set after
// a valid configuration, so the refused frame cannot be blamed on missing shapes.
TEST_F(Binding, OtherCamerasAndPausedFramesAreDropped) {
    EXPECT_FALSE(api.set_camera_area_info(Shapes({Polygon(kSquare, {at::ENTER})}), 100, 1000, 1000, 0));
    EXPECT_FALSE(api.snapshot(100));
    EXPECT_FALSE(api.push_detect(cv::Mat(10, 10, CV_8UC3), -1));
    api.set_camera_area_info(Shapes({Polygon(kSquare, {at::ENTER})}), kCam, 1000, 1000, 0);
    api.set_is_pause(true);
    EXPECT_FALSE(api.push_detect(cv::Mat(10, 10, CV_8UC3), kCam));
    EXPECT_TRUE(control->calls_of("initcam").empty()) << "a paused camera starts nothing";
    EXPECT_TRUE(api.camera_data(kCam)->camera_paused.load());
}

}  // namespace
