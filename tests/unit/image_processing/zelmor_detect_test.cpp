// zelmor detect end to end: the module loaded through the core, a model folder with networks of
// known output, a generated video and a still image, the JSON lines and the exit status.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "FaceDetector.h"
#include "ModuleTestSupport.h"
#include "support/LiveSupport.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct CliCase {
    const char* name;
    std::string args;  // {M}: the model folder, {E}: an empty folder, {W}: a folder whose face model is no face
                       // detector, {V}: the video, {I}: the image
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
    const std::string models = dir.file("models") + "/", empty = dir.file("empty") + "/", wrong = dir.file("wrong") + "/";
    for (const std::string& d : {models, empty, wrong}) fs::create_directories(d);
    ipt::write_colour_darknet(models, 1);
    fs::copy_file(std::string(ZELMOR_ORACLE_DIR) + "parking_oracle.onnx", models + "parking_lot.onnx");
    fs::copy_file(std::string(ZELMOR_ORACLE_DIR) + "scrfd_oracle.onnx", models + "scrfd_2.5g_bnkps_shape640x640.onnx");
    fs::copy_file(std::string(ZELMOR_ORACLE_DIR) + "parking_oracle.onnx", wrong + "scrfd_2.5g_bnkps_shape640x640.onnx");
    // One second at 10 frames a second: a red square (a person) moving right by 8 pixels a frame.
    const std::string video = dir.file("red.mp4"), image = dir.file("cells.png");
    ASSERT_EQ(zt::Run("ffmpeg -v error -y -f lavfi -i color=black:s=640x480:d=1:r=10 -f lavfi -i color=red:s=80x60:r=10 "
                      "-filter_complex \"[0][1]overlay=x='80+t*80':y=180:shortest=1\" -c:v libx264 -pix_fmt yuv420p " +
                      video),
              0);
    ASSERT_TRUE(cv::imwrite(image, ipt::colour_cells(640, 480, {{2, 3}}, {{5, 1}})));

    std::string args = c.args;
    for (auto [key, value] : {std::pair{"{M}", models}, {"{E}", empty}, {"{W}", wrong}, {"{V}", video}, {"{I}", image}})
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
        // The test net's four faces, untracked.
        CliCase{"FacesOfAnImage",
                "--faces --models {M} {I}",
                0,
                {R"(\{"source": ".*cells\.png", "frame": 0, "time": 0\.000, "export": "detect_face", "count": 4, "faces": \[)"
                 R"((\{"track_id": 0, "text": "-?\d+-[-0-9]+_\d+-\d+", "jpeg_bytes": \d+, "file": null\}(, |\]\}$)){4})"},
                ""},
        CliCase{"FaceModelOfAnotherKind", "--faces --models {W} {I}", 1, {}, "not a face detector: 1 outputs"},
        CliCase{"MinimumFaceSizeNeedsTwoNumbers", "--faces --min 5 {I}", 2, {}, "--min needs W,H"},
        CliCase{"SaveWithoutFaces", "--save {E} {I}", 2, {}, "--save goes with --faces"},
        CliCase{"UnknownFlag", "--fast {I}", 2, {}, "unknown flag --fast"},
        CliCase{"NoMedia", "--objects", 2, {}, "no image or video given"}),
    [](const auto& info) { return std::string(info.param.name); });

// The default face model as it ships, through `zelmor detect --faces --save`: the crop around the
// player gives one face whose saved crop holds it; the grass of the same photo and the frames of
// the generated street give none.
TEST(ZelmorDetectFaces, DefaultModelSavesTheCropOfTheOnlyFace) {
    const std::string model = std::string(ZELMOR_TEST_BIN_DIR) + "/models/scrfd_2.5g_bnkps_shape640x640.onnx";
    if (!fs::exists(model)) GTEST_SKIP() << "no default face model (run scripts/setup)";
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg");
    if (photo.empty()) GTEST_SKIP() << "no messi5.jpg (opencv-doc)";
    TempDir dir;
    const std::string player = dir.file("player.png"), grass = dir.file("grass.png"), street = dir.file("street.mp4");
    ASSERT_TRUE(cv::imwrite(player, photo(cv::Rect(170, 45, 140, 140))));
    ASSERT_TRUE(cv::imwrite(grass, photo(cv::Rect(0, 200, 140, 140))));
    const std::string bin = std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor";
    std::string media = player + " " + grass;
#if !defined(__SANITIZE_THREAD__)  // video decoding: not run under the thread sanitizer (see above)
    ASSERT_EQ(zt::Run(bin + " sample " + street + " --scene street --objects 4 --seed 5 >/dev/null 2>&1"), 0);
    media += " " + street;
#endif
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt"), crops = dir.file("crops");
    ASSERT_EQ(zt::Run(bin + " detect --faces --every 500 --save " + crops + " " + media + " >" + out + " 2>" + err),
              0)
        << zt::ReadText(err);
    const std::vector<std::string> lines = ipt::lines_of(zt::ReadText(out));
    ASSERT_GE(lines.size(), 2u) << zt::ReadText(out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"("count": 1, "faces": \[\{"track_id": 0, "text": "[-0-9_]+", )"
                                                           R"re("jpeg_bytes": (\d+), "file": "([^"]+)"\}\]\}$)re")))
        << lines[0];
    const std::string file = m[2];
    EXPECT_EQ(fs::file_size(file), std::stoul(m[1]));
    const cv::Mat crop = cv::imread(file);
    ASSERT_FALSE(crop.empty()) << file;
    zelmor_image_processing::FaceDetector detector(model);
    EXPECT_EQ(detector.detect(crop, 0.6f, 0.45f, 400).size(), 1u) << "the saved crop holds the face";
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find("\"count\": 0, \"faces\": []"), std::string::npos) << lines[i];
    EXPECT_EQ(std::distance(fs::directory_iterator(crops), fs::directory_iterator()), 1);
}

}  // namespace
