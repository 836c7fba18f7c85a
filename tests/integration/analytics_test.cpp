// Per-camera analytics end to end: `zelmor watch --areas` on the street sample over the local RTSP
// server with the scene detectors (its events and line counts are the manifest's), the real default
// model on a street video, the areas file's errors, and a camera whose detection thread cannot
// start.
//
// Skips while the build has no scene detectors, and the real-model case without its model or video.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "ScriptedModule.h"
#include "analytics/ImageProcessing_API.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/SettingsBuilders.h"
#include "support/StreetManifest.h"

namespace {

// Most of these tests run the built zelmor program's watch command as a child process and judge it
// from outside: by its exit code, by the JSON events on its standard output and by the text on its
// standard error, both sent to files in a temporary folder. The inputs come from the generated
// street sample, whose manifest gives the expected events, from an installed video, or from areas
// files written on the spot. The last test stays inside the test process instead. It sets up the
// global image processing and camera settings, plays a video with CameraWrapper and then asks the
// scripted module what was called.
const std::string kModels = ZELMOR_SCENE_MODEL_DIR;
const std::string kBin = ZELMOR_TEST_BIN_DIR;
const std::string kVtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// One configuration file stands for the whole set of detectors. The path is joined without a
// separator, so kModels has to end in a slash.
bool HaveSceneModels() { return std::filesystem::exists(kModels + "cfg/yolov4-tiny.cfg"); }

// Counts occurrences rather than lines: two hits on one line count as two. The search resumes one
// character after each hit, so overlapping hits count too, and "aa" is found twice in "aaa".
int Lines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(StreetAnalytics, WatchOverRtspGivesTheManifestsEventsAndCounts) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time stream: not run under the thread sanitizer";
#endif
    if (!HaveSceneModels()) GTEST_SKIP() << "no scene detectors in " << kModels;
    zt::TempDir tmp;
    const std::string video = tmp.file("street.mp4");
    ASSERT_EQ(zt::WriteStreet(video, ""), 0);
    ASSERT_TRUE(std::filesystem::exists(video + ".areas.json"));
    zt::RtspServer rtsp;
    ASSERT_TRUE(rtsp.ok());
    ASSERT_TRUE(rtsp.serveFile("/street", video));
    zt::StreetManifest m;
    ASSERT_TRUE(zt::ParseStreetManifest(zt::ReadText(video + ".json"), m));
    const std::string out = tmp.file("events.jsonl"), err = tmp.file("stderr.txt");
    // The watch lasts four seconds longer than the street plays, which leaves room for the stream
    // to start: 500 frames at 25 a second would give 24.
    const int rc = zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + video + ".areas.json --models " +
                           kModels + " --expect " + video + ".json --seconds " + std::to_string(m.frames / m.fps + 4) +
                           " " + rtsp.url("/street") + " >" + out + " 2>" + err);
    const std::string report = zt::ReadText(err);
    EXPECT_EQ(rc, 0) << report;
    const std::string manifest = zt::ReadText(video + ".json");
    // Each object of the manifest must give exactly one event, so an extra event fails as a lost
    // one does. Both patterns include the space after the colon and depend on the JSON being
    // written that way.
    EXPECT_EQ(Lines(zt::ReadText(out), "\"code\": 103"), Lines(manifest, "\"object\": ")) << report;
    EXPECT_NE(report.find("line \"west line\" (1006) counted"), std::string::npos) << report;
}

// Another video than the street the manifest lists: none of its events come, and watch says so.
TEST(StreetAnalytics, WatchExpectingOtherEventsExitsWithOne) {
    zt::TempDir tmp;
    const std::string street = tmp.file("street.mp4");
    // Only the areas file and the manifest of this street are used. Its video is never watched, so
    // a small and slow one is enough.
    ASSERT_EQ(zt::WriteStreet(street, "--objects 6 --fps 5 --size 640x360"), 0);
    const std::string other = zt::MakeVideo("libx264", 320, 240, 1.0);
    ASSERT_FALSE(other.empty());
    const std::string err = tmp.file("stderr.txt");
    // Exit code 1 means that the watch ran but the events did not match; a bad areas file gives 2,
    // as ABadFileNamesItsLineAndField checks.
    EXPECT_EQ(zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + street + ".areas.json --expect " + street +
                      ".json --seconds 10 " + other + " >/dev/null 2>" + err),
              1);
    EXPECT_NE(zt::ReadText(err).find("MISMATCH"), std::string::npos) << zt::ReadText(err);
}

struct RealCase {
    const char* name;
    // The text is pasted straight after the behaviours array, so a value that is not empty has to
    // bring its own leading comma.
    const char* objects;  // the zone's "objects" field, "" for none
    bool events;
};
// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const RealCase& c) { return os << c.name; }
class RealModel : public ::testing::TestWithParam<RealCase> {};

// A zone over the pavement where people walk: they enter it; no car does.
TEST_P(RealModel, PersonsEnterAPavementZone) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    if (!std::filesystem::exists(kVtest)) GTEST_SKIP() << "no " << kVtest;
    if (!std::filesystem::exists(kBin + "/models/centernet.onnx")) GTEST_SKIP() << "no default model";
    zt::TempDir tmp;
    const std::string areas = tmp.file("areas.json");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before watch reads it. The zone is in percent of the picture: 40 to 100 across and 30 to 80
    // down.
    std::ofstream(areas) << "[{\"type\": \"rectangle\", \"name\": \"pavement\", \"x\": 40, \"y\": 30, \"width\": 60, "
                            "\"height\": 50, \"behaviors\": [\"ENTER_AREA\"]"
                         << GetParam().objects << "}]\n";
    const std::string out = tmp.file("events.jsonl"), err = tmp.file("stderr.txt");
    // Without --expect there is nothing to compare events with, so exit code 0 only says that the
    // play went through; the events are judged below.
    ASSERT_EQ(zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + areas + " --seconds 12 " + kVtest + " >" +
                      out + " 2>" + err),
              0)
        << zt::ReadText(err);
    const int events = Lines(zt::ReadText(out), "\"code\": 103");
    // How many persons are detected can vary in real-time play, so the unfiltered zone has only a
    // lower bound. The filtered zone must give exactly none.
    if (GetParam().events) EXPECT_GE(events, 1);
    else EXPECT_EQ(events, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealModel,
                         ::testing::Values(RealCase{"AnyObject", "", true}, RealCase{"CarsOnly", ", \"objects\": [2]", false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct FileCase {
    const char* name;
    const char* text;
    // Starts with the line number, so that the path, a colon and this text form the whole expected
    // message, as in "areas.json:1: field ...".
    const char* said;  // after "FILE:"
};
std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.name; }
class AreasFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(AreasFile, ABadFileNamesItsLineAndField) {
    zt::TempDir tmp;
    const std::string areas = tmp.file("areas.json");
    std::ofstream(areas) << GetParam().text;
    const std::string err = tmp.file("stderr.txt");
    // The video does not exist either, yet the message must be the one about the areas file.
    EXPECT_EQ(zt::Run(kBin + "/zelmor watch --areas " + areas + " " + tmp.file("none.mp4") + " >/dev/null 2>" + err), 2);
    const std::string said = zt::ReadText(err);
    EXPECT_NE(said.find(areas + ":" + GetParam().said), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AreasFile,
    ::testing::Values(
        FileCase{"UnknownBehaviour", "[\n {\"type\": \"polygon\", \"points\": [[1, 1], [9, 1], [9, 9]],\n  \"behaviors\": [\"ENTER\"]}]",
                 "3: field \"behaviors\": unknown behaviour \"ENTER\""},
        FileCase{"UnknownType", "[{\"type\": \"circle\"}]", "1: field \"type\": rectangle, polygon or line expected"},
        FileCase{"PointOutsideThePicture", "[\n\n{\"type\": \"line\", \"p1\": [0, 0], \"p2\": [120, 5]}]",
                 "3: field \"p2\": out of range"},
        FileCase{"LineWithoutItsEnd", "[{\"type\": \"line\", \"p1\": [0, 0]}]", "1: field \"p2\": missing"},
        FileCase{"FieldOfAnotherType", "[{\"type\": \"polygon\", \"x\": 5, \"points\": [[1, 1], [9, 1], [9, 9]]}]",
                 "1: field \"x\": not a field of a polygon"},
        FileCase{"NotJson", "[{\"type\": \"polygon\",\n \"points\": [[1, 1] [9, 1]]}]", "2: ']' expected"}),
    [](const auto& i) { return std::string(i.param.name); });

// The scripted module in place of the real one; the camera's detection thread is refused.
TEST(CameraAnalytics, ARefusedDetectionThreadEndsThePlay) {
    zt::TempDir tmp;
    zt::UseTestSettings(tmp.path(), false);
    const std::string video = zt::MakeVideo("libx264", 320, 240, 2.0);
    ASSERT_FALSE(video.empty());
    ASSERT_TRUE(imageProcessing->initialize(std::string(ZELMOR_TEST_MODULES_DIR) + "complete/")) << imageProcessing->last_load_error();
    GlobalProvider::IsSupportImageProcessing = true;
    const int cam = 9;
    VASetting setting;
    setting.EnablePlateDetect = false;
    // A zone over the whole picture with a behaviour gives the camera something to detect, so the
    // empty call list at the end cannot come from an empty setting.
    auto zone = zt::Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE, true, MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::ENTER_AREA));
    zone->WidthPercent = zone->HeightPercent = 100;
    setting.VaShapes = std::make_shared<VAShapeList>(1, zone);
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    zt::EventRecorder events;
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(false, true);
    // Switched on only after InitAll, so that initialisation runs with thread starts allowed, and
    // switched off again before Exit and any later test.
    platform::RefuseThreadStarts(1);
    // Runs on the test's own thread, so the log and the module's calls are read only after Play
    // has returned.
    Zelmor_ALPR_Core::CameraWrapper::Play(cam, "refused", video, false, false, false, true, 0, 1);
    platform::RefuseThreadStarts(0);
    Zelmor_ALPR_Core::CameraWrapper::Exit();
    EXPECT_NE(zt::ReadLog().find("Start image processing thread fail!"), std::string::npos) << zt::ReadLog();
    // The scripted module keeps its own record of calls. No "detect" among them shows that no
    // picture reached the detector once its thread was refused.
    auto control = imageProcessing->find_function<zelmor_scripted_module::ControlFunction>(ZELMOR_SCRIPTED_MODULE_CONTROL_EXPORT);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control()->calls_of("detect").empty());
}

}  // namespace
