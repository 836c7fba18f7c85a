// The YOLOv6-layout vehicle detector on the fixed-output network (make_oracle_nets.py): the
// thresholds, the suppression within a class, the largest number of objects and the layout check.
#include <gtest/gtest.h>

#include "YoloV6Detector.h"

namespace {

using namespace zelmor_image_processing;

// Checks YoloV6Detector against networks whose output is known in advance. The parametrised cases
// change the score threshold and top_k on one plain 640 by 640 frame and compare the labels in
// order; the other tests check one box's corners and the inputs that must throw. The directory
// must end in a slash, because file names are appended as they are.
const std::string kOracleDir = ZELMOR_ORACLE_DIR;

std::vector<unsigned> labels(const std::vector<VehicleBox>& v) {
    std::vector<unsigned> l;
    for (const VehicleBox& b : v) l.push_back(b.label);
    return l;
}

struct LimitCase {
    const char* name;
    float score;
    unsigned top_k;
    std::vector<unsigned> expected_labels;  // best first
};
std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

class YoloV6Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(YoloV6Limits, KeepTheBestThatPass) {
    const LimitCase& c = GetParam();
    YoloV6Detector detector(kOracleDir + "parking_oracle.onnx");
    EXPECT_EQ(detector.input_size(), cv::Size(640, 640));
    const std::vector<VehicleBox> found =
        detector.detect(cv::Mat(640, 640, CV_8UC3, cv::Scalar::all(10)), c.score, 0.45f, c.top_k);
    EXPECT_EQ(labels(found), c.expected_labels);
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].score, found[i].score);
    for (const VehicleBox& v : found) EXPECT_TRUE(v.flag);
}

// The suppressed row and the two weak ones leave 14 of the 17. At 0.4 the weak two return and give
// 16, so the overlapping car stays out at either threshold.
INSTANTIATE_TEST_SUITE_P(
    Cases, YoloV6Limits,
    ::testing::Values(
        // Of 17 rows: the second car on the first one is suppressed, two score below 0.5.
        LimitCase{"AllThatPass", 0.5f, 100, {2, 5, 7, 3, 0, 2, 2, 2, 2, 2, 5, 7, 2, 2}},
        LimitCase{"AtMostTopK", 0.5f, 3, {2, 5, 7}},
        LimitCase{"ScoreIsObjectnessTimesClass", 0.9f, 100, {2, 5, 7, 3, 0, 2, 2, 2}},
        LimitCase{"LowThresholdLetsTheWeakIn", 0.4f, 100, {2, 5, 7, 3, 0, 2, 2, 2, 2, 2, 5, 7, 2, 2, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame has the network's input size, so the corners come back unscaled and unshifted. A top_k
// of 1 keeps the best object, 40 by 30 around (50, 200).
TEST(YoloV6Detector, SquareFrameNeedsNoLetterbox) {
    YoloV6Detector detector(kOracleDir + "parking_oracle.onnx");
    const auto found = detector.detect(cv::Mat(640, 640, CV_8UC3, cv::Scalar::all(10)), 0.5f, 0.45f, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FLOAT_EQ(found[0].x1, 30);
    EXPECT_FLOAT_EQ(found[0].y1, 185);
    EXPECT_FLOAT_EQ(found[0].x2, 70);
    EXPECT_FLOAT_EQ(found[0].y2, 215);
}

// A wrong layout or a missing file fails in the constructor, a bad frame only in detect, after a
// good load.
TEST(YoloV6Detector, RefusesOutputsOfAnotherLayoutAndFramesNotBgr) {
    EXPECT_THROW(YoloV6Detector(kOracleDir + "bad_layout.onnx"), std::exception);
    EXPECT_THROW(YoloV6Detector(kOracleDir + "no_such_file.onnx"), std::exception);
    YoloV6Detector detector(kOracleDir + "parking_oracle.onnx");
    EXPECT_THROW(detector.detect(cv::Mat(), 0.5f, 0.45f, 100), std::runtime_error);
    EXPECT_THROW(detector.detect(cv::Mat(64, 64, CV_8UC1), 0.5f, 0.45f, 100), std::runtime_error);
}

}  // namespace
