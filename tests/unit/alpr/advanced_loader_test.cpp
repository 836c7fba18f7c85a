// Loading the advanced plate detector from the base folder: the marker files, the choice of
// build, each failure, the events to the client, and the readings of a ready detector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>

#include "alpr/DetectPlateResult.h"
#include "alpr_test_support.h"
#include "base/Log.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "support/TempDir.h"

using namespace alpr_test;
namespace fs = std::filesystem;

namespace {

// Each test lays a temporary base folder with marker files, modules and nets, binds a camera with
// set_cam_data, and then checks the ready flags, the recorded events and the log. Binding is what
// triggers the loading, so the files and the camera's plate setting have to be in place first. The
// table binds twice over files it lays only once, so a change between the two outcomes comes from
// what the core itself did. The detection tests go on from there to the readings, their scaling to
// the full-size frame, and the change from engine to detector while the worker runs.
constexpr int kCam = 31;
const char* const kCpuModule = "img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so";
const char* const kGpuModule = "img_processing_gpu/libZelmor.Image.Processing.Advanced.GPU.so";

// A fresh record has room for maxPlates boxes of four numbers, all zero, so a detector can write
// into it without allocating.
TEST(DetectPlateResultRecord, AllocatesTenEmptyPlacesAndAssignmentSharesThem) {
    DetectPlateResult a;
    EXPECT_EQ(a.count, 0);
    ASSERT_NE(a.boxes, nullptr);
    for (int i = 0; i < DetectPlateResult::maxPlates; ++i) {
        ASSERT_NE(a.boxes[i], nullptr);
        EXPECT_EQ(a.confidences[i], 0.f);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(a.boxes[i][k], 0);
    }
    DetectPlateResult b;
    // The assignment copies a's pointers over b's, so b gives up its own arrays first.
    b.release();
    b = a;
    EXPECT_EQ(b.boxes, a.boxes);
    EXPECT_EQ(b.confidences, a.confidences);
    // Both records pointed at the same arrays, so a is not read after this release.
    b.release();
    EXPECT_EQ(b.boxes, nullptr);
    EXPECT_EQ(b.confidences, nullptr);
}

// What lay() puts at a module's path; None leaves the path empty and does not even make its
// folder.
enum class Module { None, Real, NotALibrary, NoDetectPlate, WorldWritable };

// One row of the table: what is laid in the base folder, then what two bindings in a row must lead
// to.
struct LoaderCase {
    const char* name;
    bool v3, gpu;
    Module cpuModule, gpuModule;
    const char* cpuModel;  // test net laid as the CPU model (nullptr: none)
    const char* gpuModel;
    // Outcome of a first and a second binding.
    bool readyFirst, readySecond;
    // Counted over both bindings together, so 1 also means that the second binding did not send
    // the event again.
    size_t downloadEvents, restartEvents;
    // False as well in the rows that never laid the GPU marker.
    bool gpuMarkerLeft;
    const char* logged;  // a text the log holds afterwards (nullptr: nothing asked)
    // Zero means that loading stopped before the module's init function was called.
    int initCalls;       // "init_advanced_image_processing... = " entries in the log
};

class Loader : public CoreFixture, public ::testing::WithParamInterface<LoaderCase> {
protected:
    // The plate setting is stored here because a binding reads it from the store; every test binds
    // after this.
    void SetUp() override {
        platform::SetBaseFolder(base.path());
        GlobalVedi::VediFunctions::ResetLogPath();
        CoreFixture::SetUp();
        GlobalProvider::IsJapaneseCountryCode.store(true);
        AlprStore::PlateSetting st;
        st.EnableAdvancedDetectPlate = true;
        AlprStore::SetPlateSetting(kCam, st);
    }
    // The core goes first, while its base folder is still set and on disk: the member base removes
    // the folder only when the fixture is destroyed, after TearDown.
    void TearDown() override {
        CoreFixture::TearDown();
        platform::SetBaseFolder("");
        GlobalVedi::VediFunctions::ResetLogPath();
    }

    fs::path at(const std::string& rel) const { return fs::path(base.path()) / rel; }
    void marker(const std::string& rel) {
        fs::create_directories(at(rel).parent_path());
        std::ofstream(at(rel)) << "1";
    }
    // Puts the module m at rel under the base folder; built is the path of the real one under the
    // build's module folder. ONNX Runtime is linked beside whatever was laid, taken from the
    // folder of built even when the module itself comes from elsewhere.
    void lay(Module m, const std::string& rel, const std::string& built) {
        if (m == Module::None) return;
        const fs::path dst = at(rel);
        fs::create_directories(dst.parent_path());
        const fs::path src = fs::path(ZELMOR_ADVANCED_DIR) / built;
        switch (m) {
        case Module::Real:
            fs::create_symlink(src, dst);
            break;
        case Module::NotALibrary:
            std::ofstream(dst) << "not a library";
            break;
        case Module::NoDetectPlate:
            fs::create_symlink(ZELMOR_NO_DETECT_MODULE, dst);
            break;
        case Module::WorldWritable:
            // A copy and not a link, because chmod follows links and would change the built module
            // that the other cases use.
            fs::copy_file(src, dst);
            ::chmod(dst.c_str(), 0666);
            break;
        default: break;
        }
        const fs::path runtime = dst.parent_path() / "libonnxruntime.so.1";
        // create_symlink throws when the name is taken, so the check allows a second module in the
        // same folder.
        if (!fs::exists(runtime)) fs::create_symlink(src.parent_path() / "libonnxruntime.so.1", runtime);
    }
    // Links a test net under the file name the loader looks for, so any net can play the CPU or
    // the GPU model. The folder macro is joined to net as plain text and has to end with a
    // separator.
    void model(const char* net, const std::string& name) {
        if (!net) return;
        fs::create_directories(at("models"));
        fs::create_symlink(std::string(ZELMOR_PLATE_NETS_DIR) + net, at("models/" + name));
    }
    void bind() { core->set_cam_data(0, kCam, "gate", cv::Rect(0, 0, 1280, 720), 1280, 720); }
    std::string log() const {
        std::ifstream f(GlobalVedi::VediFunctions::CurrentLogPath());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    TempDir base;
};

// Nothing is laid between the two bindings. In gpu_model_fails the first one therefore fails on
// the GPU build and removes gpu.txt, and the second, no longer seeing that marker, loads the
// processor build.
TEST_P(Loader, FollowsTheMarkersAndFailures) {
    const LoaderCase& c = GetParam();
    if (c.v3) marker("img_processing_cpu/v3.txt");
    if (c.gpu) marker("img_processing_gpu/gpu.txt");
    lay(c.cpuModule, kCpuModule, "img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so");
    lay(c.gpuModule, kGpuModule, "img_processing_gpu/libZelmor.Image.Processing.Advanced.GPU.so");
    model(c.cpuModel, "jp_plate_yolov7_lite.onnx");
    model(c.gpuModel, "jp_plate_yolov7_lite_640.onnx");

    bind();
    EXPECT_EQ(core->isAdvancedReady.load(), c.readyFirst);
    EXPECT_EQ(slot(0)->useAdvancedDetectPlate.load(), c.readyFirst);
    bind();
    EXPECT_EQ(core->isAdvancedReady.load(), c.readySecond);
    EXPECT_EQ(slot(0)->useAdvancedDetectPlate.load(), c.readySecond);
    // The entry point is published only with a ready detector; after a failure it has to stay
    // null.
    EXPECT_EQ(core->detectPlateEntry.load() != nullptr, c.readySecond);

    // In no_v3 both bindings miss the marker, yet one event is expected: the core is already
    // waiting for the download at the second.
    EXPECT_EQ(recorder.count(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB), c.downloadEvents);
    const auto restarts = recorder.events_of(RESTART_APP);
    ASSERT_EQ(restarts.size(), c.restartEvents);
    for (const auto& e : restarts) {
        EXPECT_EQ(*e.data1.get<std::string>(), "restart app because init advanced img processing gpu fail");
        EXPECT_TRUE(e.data2.empty());
    }
    EXPECT_EQ(fs::exists(at("img_processing_gpu/gpu.txt")), c.gpuMarkerLeft);
    const std::string text = log();
    if (c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // Neither text is contained in the other, and the "fail" and "success" entries match neither,
    // so the sum counts each init call once. gpu_model_fails gives 1 + 1 = 2.
    EXPECT_EQ(static_cast<int>(occurrences(text, "init_advanced_image_processing gpu = ") +
                               occurrences(text, "init_advanced_image_processing = ")),
              c.initCalls)
        << text;
}

// The failure code in the logged text depends on the net: with no GPU model laid it is 2, with
// bad_layout.onnx it is 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Loader,
    ::testing::Values(
        LoaderCase{"ready", true, false, Module::Real, Module::None, "plates_rows.onnx", nullptr, true, true, 0, 0,
                   false, "init_advanced_image_processing: success", 1},
        // The files are not there: the client is asked once, and nothing is loaded.
        LoaderCase{"no_v3", false, false, Module::Real, Module::None, "plates_rows.onnx", nullptr, false, false, 1, 0,
                   false, nullptr, 0},
        // The GPU build's model fails: its marker goes, the client is told to restart, and the
        // next binding loads the processor build.
        LoaderCase{"gpu_model_fails", true, true, Module::Real, Module::Real, "plates_rows.onnx", nullptr, false,
                   true, 0, 1, false, "init_advanced_image_processing fail: 2", 2},
        LoaderCase{"not_a_library", true, false, Module::NotALibrary, Module::None, "plates_rows.onnx", nullptr, false,
                   false, 0, 0, false, "init_advanced_image_processing fail: load module fail", 0},
        LoaderCase{"no_detect_plate", true, false, Module::NoDetectPlate, Module::None, "plates_rows.onnx", nullptr,
                   false, false, 0, 0, false, "init_advanced_image_processing = 1", 1},
        // No retry in this process after the processor build's model failed.
        LoaderCase{"cpu_model_fails", true, false, Module::Real, Module::None, "bad_layout.onnx", nullptr, false, false,
                   0, 0, false, "init_advanced_image_processing fail: 4", 1},
        LoaderCase{"world_writable", true, false, Module::WorldWritable, Module::None, "plates_rows.onnx", nullptr,
                   false, false, 0, 0, false, "is writable by group or others", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes over the folder helpers for plain tests. They have no table row, so they must not call
// GetParam().
class LoaderDownload : public Loader {};

// Two bindings without files give one request. Clearing the waiting flag stands for the client's
// report, after which the next binding looks at the folder again and loads.
TEST_F(LoaderDownload, AskedOnceUntilTheClientReportsTheDownloadThenCheckedAgain) {
    // Slot 1, bound while the files are missing, reads with the engine until the detector is ready.
    core->set_cam_data(1, kCam, "exit", cv::Rect(0, 0, 1280, 720), 1280, 720);
    EXPECT_FALSE(slot(1)->useAdvancedDetectPlate.load());
    bind();
    EXPECT_EQ(recorder.count(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB), 1u);
    const auto e = recorder.events_of(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB)[0];
    EXPECT_TRUE(e.data1.empty());
    EXPECT_TRUE(e.data2.empty());
    EXPECT_EQ(e.value1, 0);
    EXPECT_EQ(e.value2, 0);
    core->isWaitingAdvancedDownload.store(false);  // what DownloadAdvancedImageProcessingLibSucces does to the core
    marker("img_processing_cpu/v3.txt");
    lay(Module::Real, kCpuModule, "img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so");
    model("plates_rows.onnx", "jp_plate_yolov7_lite.onnx");
    bind();
    EXPECT_TRUE(core->isAdvancedReady.load());
    // Slot 1 was not bound again: the binding of slot 0 that got the detector ready has to switch
    // it over too.
    EXPECT_TRUE(slot(1)->useAdvancedDetectPlate.load());
    EXPECT_EQ(recorder.count(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB), 1u);
}

// A ready detector's boxes become readings "8888" scaled to the full-size frame.
class Detection : public Loader {
protected:
    // Lays a working processor build with the given net and binds slot 0. It can run once per
    // test, as the links may not exist yet. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    void ready(const char* net) {
        marker("img_processing_cpu/v3.txt");
        lay(Module::Real, kCpuModule, "img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so");
        model(net, "jp_plate_yolov7_lite.onnx");
        bind();
        ASSERT_TRUE(core->isAdvancedReady.load());
    }
    // A working image of `work` with a full-size copy of `full`.
    PlateReadings detect(cv::Size work, cv::Size full) {
        MatData frame(cv::Mat(work, CV_8UC3, cv::Scalar(80, 80, 80)));
        // The boxes are found in the working image, and the size of this copy against it gives the
        // scale of the readings.
        frame.original = std::make_unique<MatData>(cv::Mat(full, CV_8UC3, cv::Scalar(80, 80, 80)));
        return core->advanced_detect_plate(frame.image, &frame);
    }
};

// The net gives nine plates but a frame has room for six readings. Plate 4 is centred at input
// (260, 300), so its corner is (210, 275); without the 140 rows of surround and doubled, that is
// (420, 270).
TEST_F(Detection, NinePlatesGiveSixReadingsInTheModulesOrder) {
    ready("nine_plates.onnx");
    // 1280 x 720 letterboxed at half size into the net: plate i at input (60 + 200 (i % 3),
    // 200 + 100 (i / 3)), 100 x 50, is (20 + 400 (i % 3), 70 + 200 (i / 3)) at 200 x 100.
    const PlateReadings r = detect({1280, 720}, {1280, 720});
    ASSERT_TRUE(r);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(r[i].licensePlate, "8888");
        EXPECT_STREQ(r[i].countryCode, "");
        EXPECT_NEAR(r[i].confidence, 0.99f - 0.05f * i, 1e-5);
        EXPECT_EQ(cv::Rect(r[i].x, r[i].y, r[i].width, r[i].height),
                  cv::Rect(20 + 400 * (i % 3), 70 + 200 * (i / 3), 200, 100))
            << i;
    }
}

// A detector standing in for the module: one plate at (100, 50, 80, 20).
int32_t OnePlate(cv::Mat*, DetectPlateResult* r) {
    r->count = 1;
    const int16_t box[4] = {100, 50, 80, 20};
    for (int k = 0; k < 4; ++k) r->boxes[0][k] = box[k];
    r->confidences[0] = 0.7f;
    return 1;
}

TEST_F(Detection, BoxesAreScaledToTheFullSizeCopy) {
    // The entry is set directly, without files or a binding, because advanced_detect_plate calls
    // whatever is stored there.
    core->detectPlateEntry.store(&OnePlate);
    const PlateReadings r = detect({1400, 788}, {1920, 1080});
    ASSERT_TRUE(r);
    // The factors are 1920 / 1400 = 1.3714 across and 1080 / 788 = 1.3706 down, and the results
    // are cut, not rounded: y is 50 * 1.3706 = 68.5, giving 68, and the width 80 * 1.3714 = 109.7,
    // giving 109.
    EXPECT_EQ(cv::Rect(r[0].x, r[0].y, r[0].width, r[0].height), cv::Rect(137, 68, 109, 27));
    EXPECT_FLOAT_EQ(r[0].confidence, 0.7f);
    EXPECT_EQ(r[1].confidence, 0.f);
}

// No plate gives an empty result, not six blank readings, so callers have to test it before
// indexing.
TEST_F(Detection, ACountOfZeroGivesNoReadings) {
    ready("no_plates.onnx");
    EXPECT_FALSE(detect({1280, 720}, {1280, 720}));
}

TEST_F(Detection, TheTimingEventNeedsTheDetectionDebugOption) {
    ready("nine_plates.onnx");
    GlobalProvider::DebugCamera.store(true);
    // DebugCamera alone is not enough: with ",s," no event comes, with "s" exactly one does.
    GlobalProvider::DebugCameraIds = ",s,";
    detect({1280, 720}, {1280, 720});
    EXPECT_EQ(recorder.count(LOG_D), 0u);
    GlobalProvider::DebugCameraIds = "s";
    detect({1280, 720}, {1280, 720});
    GlobalProvider::DebugCameraIds = "";
    const auto logs = recorder.events_of(LOG_D);
    ASSERT_EQ(logs.size(), 1u);
    const std::string text = *logs[0].data1.get<std::string>();
    // The 9 counts the plates the module found, not the six readings kept. The time differs from
    // run to run, so only the start and the end of the text are compared.
    EXPECT_EQ(text.rfind("advanced_detect_plate: 9,  1, detect time ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "ms");
}

// The worker reads a slot's frames while a binding on another thread gets the detector ready:
// once that binding returns, no frame of the slot goes to the engine any more.
TEST_F(Detection, ASlotReadingWithTheEngineMovesToTheDetectorWhenItGetsReady) {
    core->start_thread();
    bind();  // no files yet: the engine reads
    std::atomic<bool> stop{false};
    std::thread camera([&] {
        while (!stop.load()) {
            core->push(TaggedImage(640, 360, 1), 0, nullptr);
            platform::Sleep(3);
        }
    });
    // Polls every 5 ms for up to about 10 seconds, then asks once more, so a late success still
    // counts.
    auto waitFor = [](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) platform::Sleep(5);
        return pred();
    };
    // The engine must have read at least one frame, or there would be no move to test. A failure
    // must not return from the test here: destroying the camera thread unjoined would end the
    // program.
    EXPECT_TRUE(waitFor([&] { return !reader.calls().empty(); }));
    // While this flag is set a binding does not look for the files again, so ready() would fail.
    core->isWaitingAdvancedDownload.store(false);
    ready("plates_rows.onnx");
    // Taken right after the binding returned; from here on the number must not grow.
    const size_t engineCalls = reader.calls().size();
    const uint64_t reads = core->worker_stats().framesRead;
    // Ten more frames have to be read before the comparison, otherwise equal counts could just
    // mean that the worker stood still.
    EXPECT_TRUE(waitFor([&] { return core->worker_stats().framesRead >= reads + 10; }));
    stop.store(true);
    camera.join();
    EXPECT_EQ(reader.calls().size(), engineCalls);
    // The engine finds nothing in these frames: the session was opened by the detector's boxes.
    EXPECT_FALSE(MotionEvents(kCam).empty());
}

}  // namespace
