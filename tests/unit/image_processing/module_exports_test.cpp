// The built modules through dlopen, as the core meets them: their exported names, the contract of
// the six exports with standard error captured, the caller's frame and blocks, and two cameras
// on two threads.
#include <dlfcn.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "ModuleTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace zelmor_image_processing;
using ipt::Blocks;
namespace fs = std::filesystem;

// File names are appended to this directly, so the build has to define the directory with its
// trailing slash.
const std::string kOracleDir = ZELMOR_ORACLE_DIR;

// ---- exported names ----

class BuiltModule : public ::testing::TestWithParam<const char*> {};

// Checks both directions: dlsym proves that the names can be resolved, and the list from nm proves
// that no further symbol leaks out of the library.
TEST_P(BuiltModule, ResolvesTheSixNamesAndExportsNothingElse) {
    const ipt::Module& m = ipt::open_module(GetParam());
    ASSERT_NE(m.handle, nullptr);
    for (const char* name : kExportNames) EXPECT_NE(dlsym(m.handle, name), nullptr) << name;

    // -D lists the dynamic symbols, the ones a loader can see, and --defined-only drops those the
    // module merely imports from other libraries.
    const std::string command = "nm -D --defined-only " + ipt::module_path(GetParam());
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> defined;
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        std::string l(line);
        // Cuts the line end, then keeps what follows the last space: of an address, a type letter
        // and a name, the name remains. Without a space, find_last_of gives npos, and npos + 1 is
        // 0, so the whole line is kept.
        l = l.substr(0, l.find_last_not_of("\r\n") + 1);
        defined.insert(l.substr(l.find_last_of(' ') + 1));
    }
    // pclose returns the exit status of the command, so a missing or failing nm is reported as
    // such and not as a wrong set of names.
    ASSERT_EQ(pclose(nm), 0) << command;
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kExportNames), std::end(kExportNames)));
}

// The test names go by position: index 0 is the first value, kModuleFileName. Reordering the
// values without the lambda would swap the labels.
INSTANTIATE_TEST_SUITE_P(Names, BuiltModule, ::testing::Values(kModuleFileName, kCudaModuleFileName),
                         [](const auto& info) { return std::string(info.index == 0 ? "Processor" : "Cuda"); });

// ---- the contract, step by step ----

// Model folders made for one case.
struct Folders {
    // Builds one folder per situation. The networks are copied under the file names the module
    // looks for, so "wrongface" holds the parking network under the face model's name, and
    // "cfgonly" is a full Darknet pair with the weights taken away again.
    Folders() {
        for (const char* d : {"darknet", "empty", "parking", "bad", "cfgonly", "faces", "wrongface"})
            fs::create_directories(dir.file(d));
        ipt::write_constant_darknet(path("darknet"));
        ipt::write_constant_darknet(path("cfgonly"));
        fs::remove(path("cfgonly") + "yolov4-tiny.weights");
        fs::copy_file(kOracleDir + "parking_oracle.onnx", path("parking") + "parking_lot.onnx");
        fs::copy_file(kOracleDir + "bad_layout.onnx", path("bad") + "parking_lot.onnx");
        fs::copy_file(kOracleDir + "scrfd_oracle.onnx", path("faces") + "scrfd_2.5g_bnkps_shape640x640.onnx");
        fs::copy_file(kOracleDir + "parking_oracle.onnx", path("wrongface") + "scrfd_2.5g_bnkps_shape640x640.onnx");
    }
    // Ends with a slash because the module glues file names straight onto the folder text; the
    // NoSlash step shows what comes of leaving it out.
    std::string path(const std::string& name) const { return dir.file(name) + "/"; }
    TempDir dir;
};

// None and Text differ: None reaches updatecam as a null pointer, Text as an empty string.
enum class Folder { None, Text, Darknet, Empty, NoSlash, Parking, BadLayout, CfgOnly, Faces, WrongFace };

// Filled by position, so the order of the fields is part of the tables below. Note that it is
// objects, then parking, whereas updatecam takes the face flag before the parking flag.
struct Step {
    enum Kind { InitOn, InitOff, Update, Detect, DetectParking, DetectFace, WriteDarknet } kind;
    Folder folder = Folder::None;
    bool objects = false, parking = false;
    // The export's return value. WriteDarknet calls no export and leaves the result at 0, which
    // this default matches.
    int expected = 0;
    // Standard error of the step, line by line, as fnmatch patterns; {F} is the folder given.
    std::vector<std::string> lines = {};
    // Stands last so that steps without faces can leave it out; a step that sets it has to spell
    // out its lines, even if they are {}.
    bool faces = false;
};

// The steps share one camera and one set of folders, so a later step sees what the earlier ones
// loaded, unloaded or wrote.
struct ContractCase {
    const char* name;
    std::vector<Step> steps;
};
std::ostream& operator<<(std::ostream& os, const ContractCase& c) { return os << c.name; }

std::string folder_text(const Folders& f, Folder which) {
    switch (which) {
    case Folder::None: return {};
    case Folder::Text: return "";
    case Folder::Darknet: return f.path("darknet");
    case Folder::Empty: return f.path("empty");
    // Turns ".../darknet/" into ".../darknet". The pattern "{F}centernet.onnx" then stands for
    // ".../darknetcenternet.onnx", which is how the test sees that no slash is added.
    case Folder::NoSlash: {
        std::string p = f.path("darknet");
        p.pop_back();
        return p;
    }
    case Folder::Parking: return f.path("parking");
    case Folder::BadLayout: return f.path("bad");
    case Folder::CfgOnly: return f.path("cfgonly");
    case Folder::Faces: return f.path("faces");
    case Folder::WrongFace: return f.path("wrongface");
    }
    // Reached just for a value outside the enum, as the cases above all return; it gives the
    // function a result on that path too.
    return {};
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or it would be found at each new
// position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Lines of OpenCV's own logger start with '['; they are not the module's.
std::vector<std::string> module_lines(const std::string& text) {
    // Empty lines are kept on purpose: a stray blank line from the module changes the count and
    // fails the step.
    std::vector<std::string> lines;
    for (const std::string& l : ipt::lines_of(text))
        if (l.empty() || l[0] != '[') lines.push_back(l);
    return lines;
}

class Contract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(Contract, StepsGiveTheirResultsAndLines) {
    // Models are kept per camera in a module that the cases of one process share, so each case
    // takes a new camera number, from 1000 up. The tests below use numbers from 1500 on, to stay
    // clear of these.
    static int32_t next_camera = 1000;
    const int32_t cam = next_camera++;
    const ipt::Module& m = ipt::open_module();
    ASSERT_NE(m.handle, nullptr);
    Folders folders;
    const cv::Mat frame(320, 320, CV_8UC3, cv::Scalar::all(40));
    // The frame for the parking and face steps. Its 1280 x 720 pixels are wider than high, so the
    // letterbox has padding to take into account.
    const cv::Mat wide(720, 1280, CV_8UC3, cv::Scalar::all(40));

    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::string folder = folder_text(folders, s.folder);
        int result = 0;
        // Captured step by step, so that a line printed by the wrong step is not credited to its
        // neighbour.
        const std::string err = ipt::capture_stderr([&] {
            // New blocks for each step: 7 numbers for an object record, 10 for a parking record.
            Blocks objects(kMaxObjectRecords, 7), parking(kMaxParkingRecords, 10);
            switch (s.kind) {
            case Step::InitOn: result = m.initcam(cam, true); break;
            case Step::InitOff: result = m.initcam(cam, false); break;
            case Step::Update:
                // Passes a null pointer for None, which the steps that load nothing use. For the
                // others the pointer stays valid through the call because folder is a local of the
                // loop body.
                result = m.updatecam(cam, s.objects, false, s.faces, s.parking, s.folder == Folder::None ? nullptr : folder.c_str());
                break;
            case Step::Detect: result = m.detect(frame, cam, objects.pointers()); break;
            case Step::DetectParking: result = m.detect_parking_lot(wide, cam, parking.pointers()); break;
            case Step::DetectFace: {
                ipt::FaceOutputs out;
                result = m.detect_face(wide, cam, 1, 1, false, out.images_out(), out.texts_out(), out.ids_out());
                break;
            }
            // Puts a Darknet pair into the folder in the middle of a case, as if the model had
            // arrived after a failed load.
            case Step::WriteDarknet: ipt::write_constant_darknet(folder); break;
            }
        });
        EXPECT_EQ(result, s.expected) << "step " << i << "\n" << err;
        const std::vector<std::string> got = module_lines(err);
        // The number of lines has to match too, so a step with no lines given also demands
        // silence. It ends the test on a difference because the loop indexes both lists.
        ASSERT_EQ(got.size(), s.lines.size()) << "step " << i << "\n" << err;
        for (std::size_t l = 0; l < got.size(); ++l) {
            // The folder is put in before matching. With flags 0, * also matches slashes, which
            // the error messages with whole paths need, and a backslash makes the next character
            // literal, as in the pattern with \\[1, n, where a bare [ would open a character set.
            const std::string pattern = replace_all(s.lines[l], "{F}", folder);
            EXPECT_EQ(fnmatch(pattern.c_str(), got[l].c_str(), 0), 0) << "step " << i << ": " << got[l] << "\n  wanted " << pattern;
        }
    }
}

// The order counts: the cfg line comes before the weights line. This has to be defined above
// kLoadDarknet, which copies it when the file's constants are set up.
const std::vector<std::string> kDarknetLines = {"model path {F}cfg/yolov4-tiny.cfg", "model path {F}yolov4-tiny.weights"};
const Step kLoadDarknet{Step::Update, Folder::Darknet, true, false, 1, kDarknetLines};
const Step kDetectNothing{Step::Detect, Folder::None, false, false, 0};
// The constant network yields more boxes than a caller has room for, so a loaded model shows as
// the full 300 records and an unloaded one as 0.
const Step kDetectAll{Step::Detect, Folder::None, false, false, 300};
const std::string kFaceModelLine = "model path {F}scrfd_2.5g_bnkps_shape640x640.onnx";

// An update step without lines that still expects 1 means the model was already there: a load
// would print its path. A failed load is not remembered: in MissingModelFailsAndIsRetried the
// first update returns -1, the pair is written into the same folder, and the same update then
// returns 1 and detects. The slots are also independent: in ObjectsLoadedParkingFailedStaysLoaded
// the update returns -1 for the parking model, yet detect still gives 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, Contract,
    ::testing::Values(
        ContractCase{"InitcamOnNewCameraLoadsNothing", {{Step::InitOn, Folder::None, false, false, 1}, kDetectNothing}},
        ContractCase{"InitcamOffTwice",
                     {kLoadDarknet, {Step::InitOff, Folder::None, false, false, 1}, {Step::InitOff, Folder::None, false, false, 1},
                      kDetectNothing}},
        ContractCase{"UpdatecamAllFalse", {{Step::Update, Folder::None, false, false, 1}, kDetectNothing}},
        ContractCase{"LoadedModelIsNotLoadedAgain", {kLoadDarknet, {Step::Update, Folder::Darknet, true, false, 1}, kDetectAll}},
        ContractCase{"ReloadAfterInitcamOff", {kLoadDarknet, {Step::InitOff, Folder::None, false, false, 1}, kLoadDarknet, kDetectAll}},
        ContractCase{"MissingModelFailsAndIsRetried",
                     {{Step::Update, Folder::Empty, true, false, -1,
                       {"model path {F}centernet.onnx", "error updatecam *{F}centernet.onnx*"}},
                      kDetectNothing,
                      {Step::WriteDarknet, Folder::Empty},
                      {Step::Update, Folder::Empty, true, false, 1, kDarknetLines},
                      kDetectAll}},
        ContractCase{"FolderWithoutTrailingSlashGluesTheName",
                     {{Step::Update, Folder::NoSlash, true, false, -1,
                       {"model path {F}centernet.onnx", "error updatecam *{F}centernet.onnx*"}}}},
        ContractCase{"IncompleteDarknetPairFallsBackToCenterNet",
                     {{Step::Update, Folder::CfgOnly, true, false, -1,
                       {"model path {F}centernet.onnx", "error updatecam *{F}centernet.onnx*"}}}},
        ContractCase{"EmptyFolderText", {{Step::Update, Folder::Text, true, false, -1, {"error updatecam no model folder given"}}}},
        ContractCase{"ParkingModelLoads",
                     {{Step::Update, Folder::Parking, false, true, 1, {"model path {F}parking_lot.onnx"}},
                      {Step::DetectParking, Folder::None, false, false, 10, {"Detect parking lot time *"}},
                      {Step::Update, Folder::Parking, false, true, 1}}},
        ContractCase{"ParkingOutputOfNoKnownLayout",
                     {{Step::Update, Folder::BadLayout, false, true, -1,
                       {"model path {F}parking_lot.onnx", "error updatecam *output is not \\[1, n, 5 + classes]"}},
                      {Step::DetectParking, Folder::None, false, false, 0}}},
        ContractCase{"ParkingWithoutItsFileFallsBackToCenterNet",
                     {{Step::Update, Folder::Empty, false, true, -1,
                       {"model path {F}centernet.onnx", "error updatecam *{F}centernet.onnx*"}}}},
        // The test net's four faces in the 1280 x 720 frame.
        ContractCase{"FaceModelLoadsOnce",
                     {{Step::DetectFace, Folder::None, false, false, 0},
                      {Step::Update, Folder::Faces, false, false, 1, {kFaceModelLine}, true},
                      {Step::DetectFace, Folder::None, false, false, 4},
                      {Step::Update, Folder::Faces, false, false, 1, {}, true}}},
        ContractCase{"FaceModelOfAnotherKindFails",
                     {{Step::Update, Folder::WrongFace, false, false, -1,
                       {kFaceModelLine, "error updatecam not a face detector: 1 outputs"}, true},
                      {Step::DetectFace, Folder::None, false, false, 0}}},
        ContractCase{"MissingFaceModelFailsAndIsRetried",
                     {{Step::Update, Folder::Empty, false, false, -1, {kFaceModelLine, "error updatecam *"}, true},
                      {Step::Update, Folder::Faces, false, false, 1, {kFaceModelLine}, true},
                      {Step::DetectFace, Folder::None, false, false, 4}}},
        ContractCase{"ObjectsLoadedParkingFailedStaysLoaded",
                     {{Step::Update, Folder::Darknet, true, true, -1,
                       {"model path {F}cfg/yolov4-tiny.cfg", "model path {F}yolov4-tiny.weights", "model path {F}centernet.onnx",
                        "error updatecam *"}},
                      kDetectAll}}),
    [](const auto& info) { return std::string(info.param.name); });

// A Darknet pair in the current folder is never read: only the folder given counts.
TEST(ModuleFiles, DarknetPairInTheCurrentFolderIsNotRead) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    // The current folder belongs to the whole process, so it is put back right after the call and
    // before the checks, and later tests run where they expect to.
    const fs::path before = fs::current_path();
    fs::current_path(folders.path("darknet"));
    int result = 0;
    const std::string err = ipt::capture_stderr([&] { result = m.updatecam(1900, true, false, false, false, folders.path("empty").c_str()); });
    fs::current_path(before);
    EXPECT_EQ(result, -1) << err;
    // The -1 alone could have another cause; the message has to name the fallback file inside the
    // folder that was given.
    EXPECT_NE(err.find(folders.path("empty") + "centernet.onnx"), std::string::npos) << err;
}

// ---- the caller's frame and blocks on every path ----

struct FrameCase {
    // One path through one export. loaded says whether the camera gets the matching model first;
    // without it the camera number is new to the module.
    const char* name;
    enum Export { Detect, Parking, Face } what;
    bool loaded;
    int frame_type;  // CV_8UC3, or CV_8UC1 which the networks refuse
    int expected;    // -1: throws
};
std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

class CallerFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CallerFrame, ReferenceCountRestoredAndUnwrittenBlocksKeepCanaries) {
    // Nine cases take 1500 to 1508, below the fixed numbers of the tests that follow.
    static int32_t next_camera = 1500;
    const FrameCase& c = GetParam();
    const int32_t cam = next_camera++;
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    if (c.loaded) {
        // Switches on just the slot under test: whatever is neither Detect nor Face is parking,
        // which is why the parking flag is written as !objects && !faces.
        const bool objects = c.what == FrameCase::Detect, faces = c.what == FrameCase::Face;
        const std::string folder = objects ? folders.path("darknet") : faces ? folders.path("faces") : folders.path("parking");
        // ASSERT_EQ returns from the lambda, not from the test, so the lambda has to return void.
        ipt::capture_stderr(
            [&] { ASSERT_EQ(m.updatecam(cam, objects, false, faces, !objects && !faces, folder.c_str()), 1); });
    }
    cv::Mat frame(720, 1280, c.frame_type, cv::Scalar::all(60));
    // Taken after the frame is made and compared after the call. A cv::Mat header that the module
    // kept would leave the count higher, and one released too often would leave it lower, also
    // when the call ends in an exception.
    const int before = ipt::refcount(frame);
    // In the face cases these blocks are not handed to the module; the face outputs below are used
    // instead.
    Blocks blocks(c.what == FrameCase::Detect ? kMaxObjectRecords : kMaxParkingRecords, c.what == FrameCase::Detect ? 7 : 10);
    ipt::FaceOutputs faces;

    int result = -1;
    bool threw = false;
    // The exception is caught inside the lambda, so capture_stderr returns in the normal way and
    // the checks below run for throwing cases as well.
    ipt::capture_stderr([&] {
        try {
            switch (c.what) {
            case FrameCase::Detect: result = m.detect(frame, cam, blocks.pointers()); break;
            case FrameCase::Parking: result = m.detect_parking_lot(frame, cam, blocks.pointers()); break;
            case FrameCase::Face:
                result = m.detect_face(frame, cam, 10, 10, false, faces.images_out(), faces.texts_out(), faces.ids_out());
                break;
            }
        } catch (const std::exception&) {
            threw = true;
        }
    });
    EXPECT_EQ(ipt::refcount(frame), before);
    EXPECT_EQ(threw, c.expected == -1);
    // After an exception no result was assigned and -1 is just the start value, so there is
    // nothing to compare.
    if (!threw) {
        EXPECT_EQ(result, c.expected);
    }
    // A throwing case has expected -1, which max turns into 0: not even the first block may have
    // been written. With 300 expected, the check starts at block 300, behind the records the
    // caller asked for.
    EXPECT_TRUE(blocks.untouched(std::max(0, c.expected))) << "blocks beyond those written keep their canaries";
    // A parking record has room for 10 numbers but just the first 5 are filled; the rest have to
    // keep their canaries in written records too.
    if (c.what == FrameCase::Parking) {
        EXPECT_TRUE(blocks.tail_untouched(5));
    }
    // For the other two exports the start is 0, as they were never given these outputs.
    EXPECT_TRUE(faces.untouched_from(c.what == FrameCase::Face ? std::max(0, c.expected) : 0));
    EXPECT_TRUE(faces.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerFrame,
    ::testing::Values(FrameCase{"DetectWithoutModel", FrameCase::Detect, false, CV_8UC3, 0},
                      FrameCase{"DetectWithModel", FrameCase::Detect, true, CV_8UC3, 300},
                      FrameCase{"DetectThrowing", FrameCase::Detect, true, CV_8UC1, -1},
                      FrameCase{"ParkingWithoutModel", FrameCase::Parking, false, CV_8UC3, 0},
                      FrameCase{"ParkingWithModel", FrameCase::Parking, true, CV_8UC3, 10},
                      FrameCase{"ParkingThrowing", FrameCase::Parking, true, CV_8UC1, -1},
                      FrameCase{"Face", FrameCase::Face, false, CV_8UC3, 0},
                      FrameCase{"FaceWithModel", FrameCase::Face, true, CV_8UC3, 4},
                      FrameCase{"FaceThrowing", FrameCase::Face, true, CV_8UC1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// An image without pixels is an error once a model is loaded. The exact text is compared, since a
// caller across the library boundary may see nothing else of the cause.
TEST(CallerFrame, EmptyImageWithALoadedDetectorRaisesImageIsEmpty) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    ipt::capture_stderr([&] { ASSERT_EQ(m.updatecam(1600, true, false, false, false, folders.path("darknet").c_str()), 1); });
    Blocks blocks(kMaxObjectRecords, 7);
    try {
        m.detect(cv::Mat(), 1600, blocks.pointers());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image is empty");
    }
    // The exception has to come before the first record is written.
    EXPECT_TRUE(blocks.untouched(0));
}

// ---- known networks through the module ----

TEST(ModuleOutputs, ObjectBoxesCappedAt300) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    ipt::capture_stderr([&] { ASSERT_EQ(m.updatecam(1700, true, false, false, false, folders.path("darknet").c_str()), 1); });
    // An object record holds x, y, width, height, the score in thousandths, the class and the
    // track id. 0.9526 x 0.9526 is about 0.9074, cut to 907; the last 0 is the id when tracking is
    // off.
    Blocks blocks(kMaxObjectRecords, 7);
    EXPECT_EQ(m.detect(cv::Mat(320, 320, CV_8UC3, cv::Scalar::all(90)), 1700, blocks.pointers()), 300);
    // sigmoid(3) for the objectness and for the class: 0.9526 x 0.9526
    EXPECT_EQ(std::vector<int32_t>(blocks.block(0), blocks.block(0) + 7), (std::vector<int32_t>{0, 0, 10, 10, 907, 2, 0}));
    EXPECT_TRUE(blocks.untouched(300)) << "the block after the caller's 300 is never written";
}

TEST(ModuleOutputs, TrackedObjectsGetClassedIdsFromTheirSecondFrame) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    // Uses the folder without a model, because "darknet" already holds the constant network.
    ipt::write_colour_darknet(folders.path("empty"), 1);
    // The second flag turns tracking on; the other tests here leave it false.
    ipt::capture_stderr([&] { ASSERT_EQ(m.updatecam(1701, true, true, false, false, folders.path("empty").c_str()), 1); });
    // The picture's cells are 80 x 60 pixels, so cell (2, 3) becomes the box at 160, 180 with
    // class 0, and cell (5, 1) the one at 400, 60 with class 2.
    const cv::Mat frame = ipt::colour_cells(640, 480, {{2, 3}}, {{5, 1}});
    Blocks blocks(kMaxObjectRecords, 7);
    int first = -1;
    const std::string err = ipt::capture_stderr([&] { first = m.detect(frame, 1701, blocks.pointers()); });
    // The tracks are opened in this call and not yet put out, so the caller gets 0 records
    // although the detections themselves are already printed.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(module_lines(err), (std::vector<std::string>{"detect object cpu 0,0,0.999909,2,400,60,80,60",
                                                           "detect object cpu 0,0,0.999909,0,160,180,80,60"}));
    int second = -1;
    ipt::capture_stderr([&] { second = m.detect(frame, 1701, blocks.pointers()); });
    ASSERT_EQ(second, 2);
    // The last number joins class and track: 2 x 100000000 + 1 is 200000001 for track 1 of class
    // 2, while track 2 of class 0 stays plain 2. The score 0.999909 is cut to 999, not rounded to
    // 1000.
    EXPECT_EQ(std::vector<int32_t>(blocks.block(0), blocks.block(0) + 7), (std::vector<int32_t>{400, 60, 80, 60, 999, 2, 200000001}));
    EXPECT_EQ(std::vector<int32_t>(blocks.block(1), blocks.block(1) + 7), (std::vector<int32_t>{160, 180, 80, 60, 999, 0, 2}));
}

// The parking network's fixed rows (make_oracle_nets.py), letterboxed from 1280 x 720 (scale 0.5,
// 140 rows of grey above): the first ten that pass, best first.
TEST(ModuleOutputs, ParkingBoxesMappedBackSuppressedAndCappedAt10) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    ipt::capture_stderr([&] { ASSERT_EQ(m.updatecam(1702, false, false, false, true, folders.path("parking").c_str()), 1); });
    Blocks blocks(kMaxParkingRecords, 10);
    int n = -1;
    // Captured because this export prints the time it took. Mapping back undoes the letterbox: a
    // corner at (30, 185) in the network's picture becomes (30 / 0.5, (185 - 140) / 0.5) = (60,
    // 90).
    ipt::capture_stderr([&] { n = m.detect_parking_lot(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)), 1702, blocks.pointers()); });
    ASSERT_EQ(n, 10);
    // The fifth number is 0 for car, bus and truck and 3 for motorbike and person. Boxes are cut
    // at the last pixel, not at the picture's size: 1180 + 99 = 1279 and 620 + 99 = 719 in a 1280
    // x 720 frame.
    const std::vector<std::vector<int32_t>> expected = {
        {60, 90, 80, 60, 0},     // car
        {240, 80, 120, 80, 0},   // bus
        {450, 70, 100, 100, 0},  // truck
        {64, 94, 80, 60, 3},     // motorbike on the car; the second car there is suppressed
        {670, 260, 60, 120, 3},  // person; then a car too small to be written
        {0, 280, 60, 80, 0},     // past the left edge
        {960, 0, 80, 60, 0},     // reaching into the grey band
        {1180, 620, 99, 99, 0},  // past the right and the bottom edge
        {160, 480, 80, 80, 0},
        {360, 480, 80, 80, 0},
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(std::vector<int32_t>(blocks.block(i), blocks.block(i) + 5), expected[i]) << "block " << i;
    EXPECT_TRUE(blocks.tail_untouched(5));
    // Ten records fill the caller's whole room, so this looks at what lies behind them.
    EXPECT_TRUE(blocks.untouched(10));
}

// ---- the default model through the module ----

// The converted CenterNet detector fills both slots when the model folder has neither a Darknet
// pair nor a parking model: the car of a real photo, and persons where people walk in a video.
TEST(ModuleRealModel, CarOfAPhotoAndWalkingPersons) {
    const std::string models = std::string(ZELMOR_TEST_BIN_DIR) + "/models/";
    const std::string data = "/usr/share/doc/opencv-doc/examples/data/";
    // The converted model and the sample pictures are optional on a machine, so their absence
    // skips the test instead of failing it.
    if (!fs::exists(models + "centernet.onnx")) GTEST_SKIP() << "no converted detector in " << models;
    if (!fs::exists(data + "licenseplate_motion.jpg")) GTEST_SKIP() << "opencv-doc is not installed";
    const ipt::Module& m = ipt::open_module();
    std::string err = ipt::capture_stderr([&] { EXPECT_EQ(m.updatecam(1950, true, false, false, true, models.c_str()), 1); });
    // Objects and parking are both asked for and both fall back to the same file, so its path is
    // printed once per slot.
    EXPECT_EQ(module_lines(err), (std::vector<std::string>{"model path " + models + "centernet.onnx",
                                                           "model path " + models + "centernet.onnx"}));

    const cv::Mat photo = cv::imread(data + "licenseplate_motion.jpg");
    ASSERT_FALSE(photo.empty());
    Blocks objects(kMaxObjectRecords, 7), parking(kMaxParkingRecords, 10);
    const int n = m.detect(photo, 1950, objects.pointers());
    const cv::Point centre(photo.cols / 2, photo.rows / 2);
    // True if one of the first count records has the wanted value and covers the middle of the
    // photo. value_at is needed because the class stands at index 5 in an object record but at
    // index 4 in a parking record.
    auto has = [&](const Blocks& b, int count, int value_at, int value) {
        for (int i = 0; i < count; ++i)
            if (b.block(i)[value_at] == value && cv::Rect(b.block(i)[0], b.block(i)[1], b.block(i)[2], b.block(i)[3]).contains(centre))
                return true;
        return false;
    };
    // Class 2 is the car here, whereas the parking record below gives the same car as 0, its
    // number for vehicles.
    EXPECT_TRUE(has(objects, n, 5, 2)) << "a car over the middle of the photo";
    int parked = 0;
    ipt::capture_stderr([&] { parked = m.detect_parking_lot(photo, 1950, parking.pointers()); });
    EXPECT_TRUE(has(parking, parked, 4, 0)) << "the car as a vehicle";

#if !defined(__SANITIZE_THREAD__)  // FFmpeg's decoder threads are not built with this sanitizer
    cv::VideoCapture video(data + "vtest.avi");
    ASSERT_TRUE(video.isOpened());
    cv::Mat frame;
    for (int index = 0; video.read(frame) && index <= 300; ++index) {
        // Runs the network on frames 25, 75, 125, 175, 225 and 275 and merely decodes the others,
        // which keeps the test short.
        if (index % 50 != 25) continue;  // people walk through the whole video
        const int found = m.detect(frame, 1950, objects.pointers());
        int persons = 0;
        // The loop ends at found because the blocks are reused from frame to frame, and later
        // records may still hold older results. The comparison adds 1 for each record of class 0,
        // a person.
        for (int i = 0; i < found; ++i) persons += objects.block(i)[5] == 0;
        EXPECT_GE(persons, 2) << "frame " << index;
    }
#endif
}

// ---- two cameras on two threads ----

// One camera detects over and over while another loads, detects and unloads its model: each
// camera always sees its own boxes.
TEST(ModuleThreads, TwoCamerasNoCrossTalk) {
    const ipt::Module& m = ipt::open_module();
    Folders folders;
    ipt::write_colour_darknet(folders.path("empty"), 1);
    // Camera 1800 is loaded before the threads start, so thread a measures detection alone while
    // the other camera's model comes and goes.
    ipt::capture_stderr([&] { ASSERT_EQ(m.updatecam(1800, true, false, false, false, folders.path("empty").c_str()), 1); });
    const cv::Mat colour = ipt::colour_cells(640, 480, {{2, 3}}, {{5, 1}});
    const cv::Mat grey(320, 320, CV_8UC3, cv::Scalar::all(90));
    // Each thread counts its wrong rounds, and the counts are judged after both have ended.
    std::atomic<int> wrong_a{0}, wrong_b{0};
    // Standard error belongs to the whole process, so one capture spans both threads. They are
    // joined inside it, so neither can print after it ends or use the locals here once they are
    // gone.
    ipt::capture_stderr([&] {
        std::thread a([&] {
            Blocks blocks(kMaxObjectRecords, 7);
            for (int i = 0; i < 40; ++i) {
                const int n = m.detect(colour, 1800, blocks.pointers());
                // A result of the other camera's network would show at once: 300 records instead
                // of 2. The records are read just when the count is right.
                if (n != 2 || blocks.block(0)[5] != 2 || blocks.block(1)[5] != 0) ++wrong_a;
            }
        });
        std::thread b([&] {
            Blocks blocks(kMaxObjectRecords, 7);
            // Unloading at the end of a round makes the next updatecam load the model anew, so
            // loading overlaps with the other thread's detections eight times over. A width of 10
            // marks the constant network; the colour network's boxes are 80 wide.
            for (int i = 0; i < 8; ++i) {
                if (m.updatecam(1801, true, false, false, false, folders.path("darknet").c_str()) != 1) ++wrong_b;
                if (m.detect(grey, 1801, blocks.pointers()) != 300 || blocks.block(0)[2] != 10) ++wrong_b;
                if (m.initcam(1801, false) != 1) ++wrong_b;
            }
        });
        a.join();
        b.join();
    });
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

}  // namespace
