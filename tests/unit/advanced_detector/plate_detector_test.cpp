// The advanced plate detector: the layouts it reads, the decoding of YOLO boxes back into the
// picture, and plates made of lines of text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "PlateDetector.h"
#include "PlateSynth.h"
#include "support/TempDir.h"

using namespace advanced_detector;

namespace {

std::string Net(const std::string& name) { return std::string(ZELMOR_PLATE_NETS_DIR) + name; }

std::vector<cv::Rect> Boxes(const std::vector<PlateBox>& plates) {
    std::vector<cv::Rect> out;
    for (const auto& p : plates) out.push_back(p.box);
    return out;
}

struct ShapeCase {
    std::vector<int64_t> shape;
    OutputLayout layout;
};

class Layouts : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Layouts, AreToldByTheOutputShape) { EXPECT_EQ(LayoutOfShape(GetParam().shape), GetParam().layout); }

INSTANTIATE_TEST_SUITE_P(Table, Layouts,
                         ::testing::Values(ShapeCase{{1, 25200, 6}, OutputLayout::YoloRows},
                                           ShapeCase{{1, 100, 85}, OutputLayout::YoloRows},
                                           ShapeCase{{-1, 7}, OutputLayout::YoloNms},
                                           ShapeCase{{1, 1, -1, -1}, OutputLayout::TextMap},
                                           ShapeCase{{1, 1, 352, 640}, OutputLayout::TextMap},
                                           ShapeCase{{-1, 1, -1, -1}, OutputLayout::TextMap},
                                           ShapeCase{{1, 25200, 5}, OutputLayout::Unknown},  // no class score
                                           ShapeCase{{2, 100, 6}, OutputLayout::Unknown},
                                           ShapeCase{{1, 4}, OutputLayout::Unknown},
                                           ShapeCase{{1, 3, 80, 80}, OutputLayout::Unknown}));

struct LoadCase {
    std::string file;  // under the test nets, or a file the test writes
    LoadResult answer;
};

class Loading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Loading, AnswersItsCode) {
    TempDir dir;
    std::string path = Net(GetParam().file);
    if (GetParam().file == "garbage.onnx") {
        path = dir.file("garbage.onnx");
        std::ofstream(path) << "not a network";
    }
    PlateDetector d;
    std::string error;
    EXPECT_EQ(d.load(path, error), GetParam().answer);
    EXPECT_EQ(error.empty(), GetParam().answer == kReady) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, Loading,
                         ::testing::Values(LoadCase{"plates_rows.onnx", kReady}, LoadCase{"plates_nms.onnx", kReady},
                                           LoadCase{"missing.onnx", kNoFile}, LoadCase{"garbage.onnx", kNotLoadable},
                                           LoadCase{"bad_layout.onnx", kUnknownLayout}));

// The fixed nets answer in 640 x 640 input pixels; a 1280 x 720 picture is letterboxed at half
// size with 140 rows of surround above it.
const cv::Mat kPicture(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));

cv::Rect GridPlate(int i) {
    const int cx = 60 + (i % 4) * 160, cy = 200 + (i / 4) * 100;
    return {(cx - 40) * 2, (cy - 20 - 140) * 2, 160, 80};
}

TEST(YoloRows, SuppressesDuplicatesDropsLowScoresAndKeepsTheTenBest) {
    PlateDetector d;
    std::string error;
    ASSERT_EQ(d.load(Net("plates_rows.onnx"), error), kReady) << error;
    EXPECT_EQ(d.layout(), OutputLayout::YoloRows);
    const auto plates = d.detect(kPicture);
    std::vector<cv::Rect> expected;
    for (int i = 0; i < kMaxPlates; ++i) expected.push_back(GridPlate(i));
    EXPECT_EQ(Boxes(plates), expected);
    ASSERT_FALSE(plates.empty());
    EXPECT_NEAR(plates[0].score, 0.95f, 1e-5);
}

TEST(YoloNms, KeepsTheNetsBoxesBestFirstAboveTheThreshold) {
    PlateDetector d;
    std::string error;
    ASSERT_EQ(d.load(Net("plates_nms.onnx"), error), kReady) << error;
    EXPECT_EQ(d.layout(), OutputLayout::YoloNms);
    const auto plates = d.detect(kPicture);
    EXPECT_EQ(Boxes(plates), (std::vector<cv::Rect>{{600, 120, 240, 100}, {1000, 320, 200, 80}, {200, 120, 200, 80}}));
}

TEST(YoloRows, BoxesReachingPastThePictureAreClipped) {
    // A tall picture: letterboxed with columns of surround left and right.
    const cv::Mat tall(1280, 720, CV_8UC3, cv::Scalar(90, 90, 90));
    const Letterbox lb = Letterbox::Fit(tall.size(), {640, 640});
    EXPECT_FLOAT_EQ(lb.scale, 0.5f);
    EXPECT_FLOAT_EQ(lb.padX, 140.f);
    EXPECT_EQ(lb.to_image(100, 10, 200, 30, tall.size()), cv::Rect(0, 20, 120, 40));
    EXPECT_EQ(lb.to_image(400, 600, 600, 700, tall.size()), cv::Rect(520, 1200, 200, 80));
}

TEST(YoloRows, NothingAboveTheThresholdGivesNoPlate) {
    PlateDetector d;
    std::string error;
    ASSERT_EQ(d.load(Net("no_plates.onnx"), error), kReady) << error;
    EXPECT_TRUE(d.detect(kPicture).empty());
}

struct LinesCase {
    const char* name;
    std::vector<PlateBox> lines;
    std::vector<cv::Rect> plates;
};

class TextLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TextLines, MakePlates) {
    EXPECT_EQ(Boxes(PlatesOfTextLines(GetParam().lines, {1280, 720})), GetParam().plates);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextLines,
    ::testing::Values(
        // A Japanese plate: a short upper line over the long lower one, joined and grown a little.
        LinesCase{"two_lines", {{{520, 300, 96, 24}, 0.8f}, {{500, 330, 160, 48}, 0.9f}}, {{492, 294, 176, 90}}},
        // A small plate in a video frame, whose upper line's box came out taller than the lower's.
        LinesCase{"upper_box_taller", {{{611, 82, 63, 33}, 0.94f}, {{608, 112, 69, 26}, 0.98f}}, {{605, 78, 75, 64}}},
        // Side by side, not one above the other: two plates.
        LinesCase{"side_by_side",
                  {{{100, 300, 160, 48}, 0.9f}, {{400, 300, 160, 48}, 0.7f}},
                  {{92, 296, 176, 56}, {392, 296, 176, 56}}},
        // A line far below another is not its second line.
        LinesCase{"far_apart",
                  {{{520, 200, 160, 40}, 0.6f}, {{520, 330, 160, 40}, 0.9f}},
                  {{512, 327, 176, 46}, {512, 197, 176, 46}}},
        // Cut by the bottom edge of the picture: left for a frame that shows it whole.
        LinesCase{"cut_by_the_edge", {{{520, 660, 96, 24}, 0.8f}, {{500, 690, 160, 30}, 0.9f}}, {}},
        // Leaving the picture at the bottom: the upper line whole, and of the lower line only the
        // tops of its large digits, two thin strips just under it: one plate.
        LinesCase{"lower_line_cut_to_strips",
                  {{{606, 656, 71, 34}, 1.0f}, {{603, 707, 29, 9}, 0.89f}, {{644, 704, 43, 13}, 0.87f}},
                  {{599, 651, 92, 69}}},
        // Cut a little: the lower line is now lower than the upper one, and ends at the edge.
        LinesCase{"lower_line_cut_short",
                  {{{640, 665, 59, 29}, 0.95f}, {{633, 694, 73, 22}, 0.99f}},
                  {{630, 661, 79, 59}}},
        // Coming in at the top: the lower line whole under the bottoms of the upper line's
        // characters.
        LinesCase{"upper_line_cut_to_strips",
                  {{{530, 3, 40, 8}, 0.7f}, {{580, 4, 30, 7}, 0.7f}, {{500, 20, 160, 48}, 0.9f}},
                  {{492, 0, 176, 73}}},
        // A long sign line and a tiny mark are no plate's shape.
        LinesCase{"not_plate_shaped", {{{100, 100, 700, 40}, 0.9f}, {{900, 100, 12, 6}, 0.9f}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextLines, AtMostTenPlatesBestFirst) {
    std::vector<PlateBox> lines;
    for (int i = 0; i < 14; ++i) lines.push_back({{20 + (i % 7) * 170, 100 + (i / 7) * 300, 120, 40}, 0.5f + 0.03f * i});
    const auto plates = PlatesOfTextLines(lines, {1280, 720});
    ASSERT_EQ(plates.size(), static_cast<size_t>(kMaxPlates));
    for (size_t i = 1; i < plates.size(); ++i) EXPECT_GE(plates[i - 1].score, plates[i].score);
    EXPECT_NEAR(plates[0].score, 0.5f + 0.03f * 13, 1e-5);
}

// The packaged text detector, loaded; skipped when set-up has not fetched it.
class TextMap : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string model = std::string(ZELMOR_MODEL_DIR) + "/ch_PP-OCRv4_det_infer.onnx";
        if (!std::filesystem::exists(model)) GTEST_SKIP() << "no " << model << ": run scripts/setup";
        std::string error;
        ASSERT_EQ(d.load(model, error), kReady) << error;
    }
    PlateDetector d;
};

// The packaged text detector on a generated two-line Japanese plate on a plain ground (the rates
// on cluttered scenes are the benchmark's): the plate is found, as one box lying mostly inside it
// and covering a good part of it, and the plain ground gives nothing.
TEST_F(TextMap, FindsAGeneratedJapanesePlate) {
    EXPECT_EQ(d.layout(), OutputLayout::TextMap);
    plate_synth::Generator gen(7);
    cv::Mat scene(720, 1280, CV_8UC3, cv::Scalar(70, 90, 80));
    EXPECT_TRUE(d.detect(scene).empty());
    const cv::Mat plate = gen.drawPlate(gen.randomPlate("JP", plate_synth::Layout::TwoLine), 240);
    const cv::Rect where(500, 400, plate.cols, plate.rows);
    plate.copyTo(scene(where));
    const auto boxes = d.detect(scene);
    ASSERT_EQ(boxes.size(), 1u);
    const double inside = (boxes[0].box & where).area();
    EXPECT_GE(inside, 0.7 * boxes[0].box.area()) << boxes[0].box;
    EXPECT_GE(inside, 0.3 * where.area()) << boxes[0].box;
}

// The same plate crossing the bottom or the top edge of the picture, by a part of its height: the
// detector gives at most one box for it, lying in what the picture shows of the plate.
class PlateAtTheEdge : public TextMap, public ::testing::WithParamInterface<double> {};

TEST_P(PlateAtTheEdge, GivesOneBoxAtMost) {
    plate_synth::Generator gen(11);
    const cv::Mat plate = gen.drawPlate(gen.randomPlate("JP", plate_synth::Layout::TwoLine), 120);
    const int cut = static_cast<int>(plate.rows * GetParam());
    for (const bool bottom : {true, false}) {
        SCOPED_TRACE(bottom ? "bottom edge" : "top edge");
        cv::Mat scene(620, 1280, CV_8UC3, cv::Scalar(70, 90, 80));
        const int top = bottom ? scene.rows - plate.rows + cut : -cut;
        const cv::Rect where(600, top, plate.cols, plate.rows);
        const cv::Rect shown = where & cv::Rect(0, 0, scene.cols, scene.rows);
        plate(shown - where.tl()).copyTo(scene(shown));
        const auto boxes = d.detect(scene);
        ASSERT_LE(boxes.size(), 1u) << (boxes.size() > 1 ? boxes[1].box : cv::Rect());
        if (!boxes.empty()) {
            EXPECT_GE((boxes[0].box & shown).area(), 0.7 * boxes[0].box.area()) << boxes[0].box;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CutBy, PlateAtTheEdge, ::testing::Values(0.075, 0.15, 0.225, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7));

}  // namespace
