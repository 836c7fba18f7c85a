// The Darknet object detector on networks of known output: decoding, the stretch to the network's
// size, suppression within a class and the clamping of x and y.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "DarknetDetector.h"
#include "ModuleTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace zelmor_image_processing;

// The fields of a detection that can be compared exactly; prob and track_id are left out and
// checked separately.
struct Box {
    unsigned x, y, w, h, cls;
    bool operator==(const Box&) const = default;
    // x is compared first, which fixes how expected must be listed: the box at 160,180 stands
    // before the one at 400,60.
    bool operator<(const Box& o) const { return std::tie(x, y, w, h, cls) < std::tie(o.x, o.y, o.w, o.h, o.cls); }
};

// Sorting makes the comparison independent of the order in which the detector returns its boxes.
std::vector<Box> plain(const std::vector<ObjectBox>& boxes) {
    std::vector<Box> out;
    for (const ObjectBox& b : boxes) out.push_back({b.x, b.y, b.w, b.h, b.obj_id});
    std::sort(out.begin(), out.end());
    return out;
}

// red and green hold cells as column and row, expected holds frame pixels. At 640x480 a cell is
// 80x60, so cell (2,3) starts at 160,180. A box spans anchor_cells cells each way around its
// cell's centre: with 3 it is 240x180 and starts one cell earlier, at 80,120.
struct ColourCase {
    const char* name;
    int anchor_cells;
    cv::Size frame;
    std::vector<cv::Point> red, green;
    std::vector<Box> expected;  // sorted
};

std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.name; }

class ColourNet : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourNet, FindsTheKnownBoxes) {
    const ColourCase& c = GetParam();
    TempDir dir;
    const std::string folder = dir.path() + "/";
    ipt::write_colour_darknet(folder, c.anchor_cells);
    DarknetDetector detector(folder + "cfg/yolov4-tiny.cfg", folder + "yolov4-tiny.weights");
    EXPECT_EQ(detector.net_width(), 64);
    const cv::Mat frame = ipt::colour_cells(c.frame.width, c.frame.height, c.red, c.green);
    const std::vector<ObjectBox> found = detector.detect(frame, 0.3f);
    EXPECT_EQ(plain(found), c.expected);
    for (const ObjectBox& b : found) {
        EXPECT_GT(b.prob, 0.99f);
        EXPECT_EQ(b.track_id, 0u);
    }
}

// With 3-cell anchors the boxes at x 80 and 160 share 160x180 pixels, an overlap of 28800 / 57600
// = 0.5, and one is dropped. With 2-cell anchors they share 80x120, 9600 / 28800 = 1/3, and both
// stay, so the limit lies between the two. For cell (0,0) the box would start at -80,-60; x and y
// become 0 while the size stays 240x180.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColourNet,
    ::testing::Values(
        ColourCase{"OneCell", 1, {640, 480}, {{2, 3}}, {}, {{160, 180, 80, 60, 0}}},
        ColourCase{"TwoClasses", 1, {640, 480}, {{2, 3}}, {{5, 1}}, {{160, 180, 80, 60, 0}, {400, 60, 80, 60, 2}}},
        ColourCase{"StretchedNotLetterboxed", 1, {1280, 480}, {{2, 3}}, {}, {{320, 180, 160, 60, 0}}},
        ColourCase{"OverlapAboveTheLimitSuppressed", 3, {640, 480}, {{2, 3}, {3, 3}}, {}, {{80, 120, 240, 180, 0}}},
        ColourCase{"OverlapBelowTheLimitKept", 2, {640, 480}, {{2, 3}, {3, 3}}, {},
                   {{120, 150, 160, 120, 0}, {200, 150, 160, 120, 0}}},
        ColourCase{"OtherClassNeverSuppresses", 3, {640, 480}, {{2, 3}}, {{3, 3}},
                   {{80, 120, 240, 180, 0}, {160, 120, 240, 180, 2}}},
        ColourCase{"XAndYClampedAtZeroSizeKept", 3, {640, 480}, {{0, 0}}, {}, {{0, 0, 240, 180, 0}}},
        ColourCase{"NothingBright", 1, {640, 480}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// 320 pixels over 32 cells make each box 10 wide, starting at a multiple of 10. The count of 1024
// also shows that neither the threshold nor the suppression removes a neighbour.
TEST(DarknetDetector, ConstantNetGivesABoxPerCell) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    ipt::write_constant_darknet(folder);
    DarknetDetector detector(folder + "cfg/yolov4-tiny.cfg", folder + "yolov4-tiny.weights");
    const std::vector<ObjectBox> found = detector.detect(cv::Mat(320, 320, CV_8UC3, cv::Scalar::all(50)), 0.3f);
    ASSERT_EQ(found.size(), 32u * 32u);
    for (const ObjectBox& b : found) {
        EXPECT_EQ(b.w, 10u);
        EXPECT_EQ(b.obj_id, 2u);
        EXPECT_EQ(b.x % 10, 0u);
    }
}

TEST(DarknetDetector, EmptyImageRaisesImageIsEmpty) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    ipt::write_constant_darknet(folder);
    DarknetDetector detector(folder + "cfg/yolov4-tiny.cfg", folder + "yolov4-tiny.weights");
    // The detector is built before the try block from a valid pair of files, so only the exception
    // of detect can satisfy the check.
    try {
        detector.detect(cv::Mat(), 0.3f);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image is empty");
    }
}

struct BadPairCase {
    const char* name;
    const char* cfg;           // nullptr: not written
    bool weights;
    const char* message_part;  // the reason names this
};

std::ostream& operator<<(std::ostream& os, const BadPairCase& c) { return os << c.name; }

class DarknetBadFiles : public ::testing::TestWithParam<BadPairCase> {};

// Each case starts from a complete, valid pair and then spoils one part of it, so the exception
// can be put down to that part.
TEST_P(DarknetBadFiles, RaiseAStandardException) {
    const BadPairCase& c = GetParam();
    TempDir dir;
    const std::string folder = dir.path() + "/";
    ipt::write_constant_darknet(folder);
    // The temporary stream truncates the valid cfg and is closed at the end of the statement, so
    // the text is on disk before the detector reads it.
    if (c.cfg) std::ofstream(folder + "cfg/yolov4-tiny.cfg") << c.cfg;
    else std::filesystem::remove(folder + "cfg/yolov4-tiny.cfg");
    if (!c.weights) std::filesystem::remove(folder + "yolov4-tiny.weights");
    try {
        DarknetDetector detector(folder + "cfg/yolov4-tiny.cfg", folder + "yolov4-tiny.weights");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DarknetBadFiles,
    ::testing::Values(BadPairCase{"NoCfg", nullptr, true, "yolov4-tiny.cfg"},
                      BadPairCase{"NoWeights", "[net]\nwidth=32\nheight=32\n", false, "yolov4-tiny.weights"},
                      BadPairCase{"NoNetSize", "[net]\nchannels=3\n[convolutional]\nfilters=1\n", true, "width"},
                      BadPairCase{"BadNetSize", "[net]\nwidth=abc\nheight=32\n", true, "width"},
                      BadPairCase{"LayersOfNoKnownKind", "[net]\nwidth=32\nheight=32\nchannels=3\n[nosuchlayer]\n", true,
                                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
