// The zelmor tool with the debug views and the advanced detector: the desktop windows of a camera
// under an X display, the same run without one, and the install of the advanced detector.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/LiveSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = ZELMOR_TEST_BIN_DIR;

// The generated gate video, made once for the tests of this file.
std::string GateVideo() {
    static zt::TempDir dir;
    static const std::string video = [] {
        const std::string v = dir.file("gate.mp4");
        zt::Run("TSAN_OPTIONS=exitcode=0 " + kBin + "/zelmor sample " + v + " --vehicles 1 --no-audio --seed 11 >/dev/null 2>&1");
        return v;
    }();
    return video;
}

TEST(ZelmorDebugViews, ShowTheCameraAndTracesWindowsUnderAnXDisplay) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the desktop toolkit is not built with the sanitizers";
#endif
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    const std::string video = GateVideo();
    ASSERT_TRUE(fs::exists(video));
    zt::TempDir base;
    zt::ChildProcess watch({kBin + "/zelmor", "watch", "--lpr", "--debug-camera", "0", "--seconds", "12", "--base",
                            base.path(), video});
    std::map<std::string, cv::Size> seen;
    zt::WaitUntil(
        [&] {
            // The toolkit maps a window before it takes the picture's size: wait for the sizes.
            for (const auto& [name, size] : zt::ViewableWindows({"cam 0", "traces 0"}))
                seen[name] = cv::Size(size.first, size.second);
            return seen.size() == 2 && seen["cam 0"] == cv::Size(384, 186) && seen["traces 0"] == cv::Size(512, 248);
        },
        30000);
    // The sample's 1280 x 720 picture is read in the default band below its top 100 rows:
    // 1280 x 620 at 0.3 in "cam 0", and the same rectangle at 0.4 in "traces 0".
    EXPECT_EQ(seen["cam 0"], cv::Size(384, 186));
    EXPECT_EQ(seen["traces 0"], cv::Size(512, 248));
}

struct HeadlessCase {
    const char* name;
    const char* flags;
    const char* event;  // a debug event the run prints
};

class ZelmorDebugHeadless : public ::testing::TestWithParam<HeadlessCase> {};

TEST_P(ZelmorDebugHeadless, PrintsTheDebugEventsWithoutADisplayAndNoError) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time stream: not run under the thread sanitizer";
#endif
    const std::string video = GateVideo();
    zt::TempDir base;
    const std::string out = base.file("out.txt"), err = base.file("err.txt");
    EXPECT_EQ(zt::Run("env -u DISPLAY -u WAYLAND_DISPLAY " + kBin + "/zelmor watch --lpr " + GetParam().flags +
                      " --seconds 8 --base " + base.path() + " " + video + " >" + out + " 2>" + err),
              0)
        << zt::ReadText(err);
    const std::string events = zt::ReadText(out);
    EXPECT_NE(events.find(std::string("\"data1\": \"") + GetParam().event + "\""), std::string::npos) << events;
    EXPECT_EQ(zt::ReadText(err).find("rror"), std::string::npos) << zt::ReadText(err);
}

INSTANTIATE_TEST_SUITE_P(Table, ZelmorDebugHeadless,
                         ::testing::Values(HeadlessCase{"camera", "--debug-camera 0", "0: detect result 1"},
                                           HeadlessCase{"detection_events", "--debug-simple", "Simple detect 4"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InstallCase {
    const char* name;
    std::string flags;
    std::vector<std::string> files;
    std::vector<std::string> absent;
};

class ZelmorInstallAdvanced : public ::testing::TestWithParam<InstallCase> {};

TEST_P(ZelmorInstallAdvanced, LaysTheModulesMarkersAndModel) {
    zt::TempDir base;
    ASSERT_EQ(zt::Run(kBin + "/zelmor install-advanced " + GetParam().flags + " --base " + base.path() + " 2>/dev/null"), 0);
    for (const auto& f : GetParam().files) {
        const fs::path p = fs::path(base.path()) / f;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << f;
        // The core refuses module files that group or others may write.
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << f;
        EXPECT_EQ(::stat(p.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p.parent_path();
    }
    for (const auto& f : GetParam().absent) EXPECT_FALSE(fs::exists(fs::path(base.path()) / f)) << f;
}

const std::vector<std::string> kCpuFiles = {
    "img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so", "img_processing_cpu/libonnxruntime.so.1",
    "img_processing_cpu/v3.txt", "models/jp_plate_yolov7_lite.onnx", "models/jp_plate_yolov7_lite_640.onnx"};

INSTANTIATE_TEST_SUITE_P(
    Table, ZelmorInstallAdvanced,
    ::testing::Values(InstallCase{"cpu", "", kCpuFiles, {"img_processing_gpu"}},
                      InstallCase{"gpu", "--gpu",
                                  [] {
                                      auto f = kCpuFiles;
                                      f.insert(f.end(), {"img_processing_gpu/libZelmor.Image.Processing.Advanced.GPU.so",
                                                         "img_processing_gpu/libonnxruntime.so.1",
                                                         "img_processing_gpu/gpu.txt"});
                                      return f;
                                  }(),
                                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
