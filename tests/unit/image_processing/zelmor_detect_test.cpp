// zelmor detect end to end: the module loaded through the core, a model folder with networks of
// known output, a generated video and a still image, the JSON lines and the exit status.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ModuleTestSupport.h"
#include "support/LiveSupport.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct CliCase {
    const char* name;
    std::string args;  // {M}: the model folder, {E}: an empty folder, {V}: the video, {I}: the image
    int exit_code;
    std::vector<std::string> stdout_lines;  // regular expressions, one per line, in order
    std::string stderr_part;
};
std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.name; }

class ZelmorDetect : public ::testing::TestWithParam<CliCase> {};

TEST_P(ZelmorDetect, PrintsOneLinePerFrameAndExport) {
    const CliCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // FFmpeg's frame-threaded decoder under OpenCV's video reader hands frames between its threads
    // with atomics this sanitizer does not see (the libraries are not built with it).
    if (c.args.find("{V}") != std::string::npos) GTEST_SKIP() << "video decoding: not run under the thread sanitizer";
#endif
    TempDir dir;
    const std::string models = dir.file("models") + "/", empty = dir.file("empty") + "/";
    fs::create_directories(models);
    fs::create_directories(empty);
    ipt::write_colour_darknet(models, 1);
    fs::copy_file(std::string(ZELMOR_ORACLE_DIR) + "parking_oracle.onnx", models + "parking_lot.onnx");
    // One second at 10 frames a second: a red square (a person) moving right by 8 pixels a frame.
    const std::string video = dir.file("red.mp4"), image = dir.file("cells.png");
    ASSERT_EQ(zt::Run("ffmpeg -v error -y -f lavfi -i color=black:s=640x480:d=1:r=10 -f lavfi -i color=red:s=80x60:r=10 "
                      "-filter_complex \"[0][1]overlay=x='80+t*80':y=180:shortest=1\" -c:v libx264 -pix_fmt yuv420p " +
                      video),
              0);
    ASSERT_TRUE(cv::imwrite(image, ipt::colour_cells(640, 480, {{2, 3}}, {{5, 1}})));

    std::string args = c.args;
    for (auto [key, value] : {std::pair{"{M}", models}, {"{E}", empty}, {"{V}", video}, {"{I}", image}})
        for (std::size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, 3, value);
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    EXPECT_EQ(zt::Run(std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor detect " + args + " >" + out + " 2>" + err), c.exit_code)
        << zt::ReadText(err);
    const std::vector<std::string> lines = ipt::lines_of(zt::ReadText(out));
    ASSERT_EQ(lines.size(), c.stdout_lines.size()) << zt::ReadText(out) << zt::ReadText(err);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.stdout_lines[i]))) << lines[i] << "\n  wanted " << c.stdout_lines[i];
    EXPECT_NE(zt::ReadText(err).find(c.stderr_part), std::string::npos) << zt::ReadText(err);
}

const std::string kVideo = R"(\{"source": ".*red\.mp4", )";
std::string person_at(int frame, const char* time, int x) {
    return kVideo + "\"frame\": " + std::to_string(frame) + ", \"time\": " + time +
           R"(, "export": "detect", "count": 1, "boxes": \[\{"x": )" + std::to_string(x) +
           R"(, "y": 180, "width": 80, "height": 60, "score_milli": \d+, "class_id": 0, "track_id": 1\}\]\})";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZelmorDetect,
    ::testing::Values(
        // The square covers the cell at x 80 in frames 0 to 4 and the next one from frame 5 on (the
        // cell takes it once more than half of it is red); a tracked object gives no box in its
        // first frame.
        CliCase{"TrackedVideoEvery200ms",
                "--track --every 200 --models {M} {V}",
                0,
                {kVideo + R"("frame": 0, "time": 0\.000, "export": "detect", "count": 0, "boxes": \[\]\})", person_at(2, "0.200", 80),
                 person_at(4, "0.400", 80), person_at(6, "0.600", 160), person_at(8, "0.800", 160)},
                "model path"},
        CliCase{"ImageBothExports",
                "--objects --parking --models {M} {I}",
                0,
                {R"(\{"source": ".*cells\.png", "frame": 0, "time": 0\.000, "export": "detect", "count": 2, "boxes": \[)"
                 R"(\{"x": 400, "y": 60, "width": 80, "height": 60, "score_milli": 999, "class_id": 2, "track_id": 0\}, )"
                 R"(\{"x": 160, "y": 180, "width": 80, "height": 60, "score_milli": 999, "class_id": 0, "track_id": 0\}\]\})",
                 R"(\{"source": ".*cells\.png", "frame": 0, "time": 0\.000, "export": "detect_parking_lot", "count": \d+, "boxes": \[)"
                 R"(\{"x": \d+, "y": \d+, "width": \d+, "height": \d+, "vehicle_status": [03]\}.*\]\})"},
                ""},
        CliCase{"ModelThatFailsExitsOne", "--objects --models {E} {I}", 1, {}, "error updatecam "},
        CliCase{"UnknownFlag", "--fast {I}", 2, {}, "unknown flag --fast"},
        CliCase{"NoMedia", "--objects", 2, {}, "no image or video given"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
