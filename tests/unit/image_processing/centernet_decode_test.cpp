// Heatmaps and distances to boxes, on hand-made maps: peaks, ties, overlaps, the top-k cut,
// scaling to the frame and clamping at its edges.
#include "CenterNet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kInput = 64;   // S
constexpr int kCells = 16;   // S / 4

struct Peak {
    int cls, y, x;
    float score;
    float l, t, r, b;   // distances in input pixels
};

struct Expected {
    int cls;
    float x1, y1, x2, y2;   // frame pixels
    float score;
};

struct Maps {
    cv::Mat heat, wh;
};

Maps make_maps(const std::vector<Peak>& peaks, int classes = 80) {
    Maps m{cv::Mat(std::vector<int>{1, classes, kCells, kCells}, CV_32F, cv::Scalar(0)),
           cv::Mat(std::vector<int>{1, 4, kCells, kCells}, CV_32F, cv::Scalar(0))};
    for (const Peak& p : peaks) {
        m.heat.at<float>(cv::Vec4i(0, p.cls, p.y, p.x)) = p.score;
        const float d[] = {p.l, p.t, p.r, p.b};
        for (int i = 0; i < 4; ++i)
            m.wh.at<float>(cv::Vec4i(0, i, p.y, p.x)) = d[i];
    }
    return m;
}

struct DecodeCase {
    std::string name;
    std::vector<Peak> peaks;
    cv::Size frame;
    float threshold;
    std::vector<Expected> expected;   // in output order
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class CenterNetDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CenterNetDecode, GivesTheBoxesOfThePeaks) {
    const DecodeCase& c = GetParam();
    const Maps m = make_maps(c.peaks);
    CenterNetDecodeSettings settings;
    settings.score_threshold = c.threshold;
    const auto boxes = decode_centernet(m.heat, m.wh, kInput, c.frame, settings);
    ASSERT_EQ(boxes.size(), c.expected.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const auto& got = boxes[i];
        const auto& want = c.expected[i];
        EXPECT_EQ(got.coco_class, want.cls);
        EXPECT_FLOAT_EQ(got.score, want.score);
        EXPECT_NEAR(got.box.x, want.x1, 1e-4);
        EXPECT_NEAR(got.box.y, want.y1, 1e-4);
        EXPECT_NEAR(got.box.x + got.box.width, want.x2, 1e-4);
        EXPECT_NEAR(got.box.y + got.box.height, want.y2, 1e-4);
    }
}

const cv::Size kSame(kInput, kInput);

INSTANTIATE_TEST_SUITE_P(Cases, CenterNetDecode, ::testing::Values(
    // The box is (4x - l, 4y - t, 4x + r, 4y + b).
    DecodeCase{"one_peak", {{0, 4, 3, 0.9f, 8, 12, 8, 20}}, kSame, 0.3f, {{0, 4, 4, 20, 36, 0.9f}}},
    DecodeCase{"nothing_above_the_threshold", {{0, 4, 3, 0.29f, 8, 12, 8, 20}}, kSame, 0.3f, {}},
    DecodeCase{"at_the_threshold_is_kept", {{0, 4, 3, 0.3f, 8, 12, 8, 20}}, kSame, 0.3f, {{0, 4, 4, 20, 36, 0.3f}}},
    // A 640 x 320 frame: x scaled by 10, y by 5.
    DecodeCase{"scaled_to_the_frame", {{2, 8, 8, 0.7f, 4, 8, 12, 4}}, {640, 320}, 0.3f, {{2, 280, 120, 440, 180, 0.7f}}},
    // A weaker value beside a peak of its class is no peak; in another class it is.
    DecodeCase{"neighbour_of_a_peak_is_dropped",
               {{2, 8, 8, 0.9f, 4, 4, 4, 4}, {2, 8, 9, 0.8f, 4, 4, 4, 4}}, kSame, 0.3f, {{2, 28, 28, 36, 36, 0.9f}}},
    DecodeCase{"neighbour_in_another_class_is_kept",
               {{2, 8, 8, 0.9f, 4, 4, 4, 4}, {7, 8, 9, 0.8f, 4, 4, 4, 4}}, kSame, 0.3f,
               {{2, 28, 28, 36, 36, 0.9f}, {7, 32, 28, 40, 36, 0.8f}}},
    // Two equal neighbours are both maxima; the same-class overlap keeps the earlier cell.
    DecodeCase{"plateau_keeps_one", {{2, 8, 8, 0.6f, 8, 8, 8, 8}, {2, 8, 9, 0.6f, 8, 8, 8, 8}}, kSame, 0.3f,
               {{2, 24, 24, 40, 40, 0.6f}}},
    // 32 x 16 boxes 8 pixels apart overlap by 0.6: the weaker one goes; 16 pixels apart, by a third: both stay.
    DecodeCase{"overlapping_same_class_is_suppressed",
               {{2, 10, 10, 0.6f, 16, 8, 16, 8}, {2, 10, 12, 0.5f, 16, 8, 16, 8}}, kSame, 0.3f,
               {{2, 24, 32, 56, 48, 0.6f}}},
    DecodeCase{"little_overlap_keeps_both",
               {{2, 10, 6, 0.6f, 16, 8, 16, 8}, {2, 10, 10, 0.5f, 16, 8, 16, 8}}, kSame, 0.3f,
               {{2, 8, 32, 40, 48, 0.6f}, {2, 24, 32, 56, 48, 0.5f}}},
    DecodeCase{"overlap_across_classes_keeps_both",
               {{2, 10, 10, 0.6f, 16, 8, 16, 8}, {7, 10, 12, 0.5f, 16, 8, 16, 8}}, kSame, 0.3f,
               {{2, 24, 32, 56, 48, 0.6f}, {7, 32, 32, 64, 48, 0.5f}}},
    DecodeCase{"best_first_over_classes",
               {{0, 2, 2, 0.4f, 2, 2, 2, 2}, {5, 12, 12, 0.8f, 2, 2, 2, 2}, {3, 6, 2, 0.6f, 2, 2, 2, 2}}, kSame, 0.3f,
               {{5, 46, 46, 50, 50, 0.8f}, {3, 6, 22, 10, 26, 0.6f}, {0, 6, 6, 10, 10, 0.4f}}},
    // Clamped at the frame's edges; a box that leaves nothing inside the frame is dropped.
    DecodeCase{"clamped_at_top_left", {{0, 1, 1, 0.9f, 10, 20, 4, 4}}, kSame, 0.3f, {{0, 0, 0, 8, 8, 0.9f}}},
    DecodeCase{"clamped_at_bottom_right", {{0, 15, 15, 0.9f, 4, 4, 30, 30}}, {128, 128}, 0.3f,
               {{0, 112, 112, 128, 128, 0.9f}}},
    DecodeCase{"nothing_inside_is_dropped", {{0, 1, 1, 0.9f, 10, 10, -8, 4}}, kSame, 0.3f, {}},
    DecodeCase{"inverted_box_is_dropped", {{0, 8, 8, 0.9f, -6, 4, 4, 4}}, kSame, 0.3f, {}},
    // An inverted box suppresses nothing: the weaker box of its class where it stands stays.
    DecodeCase{"inverted_box_suppresses_nothing",
               {{2, 8, 8, 0.9f, 4, 4, 4, -9}, {2, 8, 10, 0.5f, 8, 4, 4, 4}}, kSame, 0.3f, {{2, 32, 28, 44, 36, 0.5f}}},
    // Peaks on the map's border: the window only covers cells inside the map.
    DecodeCase{"corner_peak", {{0, 15, 0, 0.5f, 0, 4, 4, 0}}, kSame, 0.3f, {{0, 0, 56, 4, 60, 0.5f}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// More peaks above the threshold than the top-k: the best ones are kept, best first.
TEST(CenterNetDecodeCut, KeepsTheBestPeaksOverAllClasses) {
    std::vector<Peak> peaks;
    float score = 0.95f;
    for (int c : {0, 2, 7})
        for (int y = 0; y < kCells; y += 2)
            for (int x = 0; x < kCells; x += 2) {
                peaks.push_back({c, y, x, score, 1, 1, 1, 1});   // 2 x 2 boxes: no overlaps
                score -= 0.003f;
            }
    ASSERT_EQ(peaks.size(), 192u);
    const Maps m = make_maps(peaks);
    for (int top_k : {100, 10, 0}) {
        CenterNetDecodeSettings settings;
        settings.top_k = top_k;
        const auto boxes = decode_centernet(m.heat, m.wh, kInput, kSame, settings);
        ASSERT_EQ(boxes.size(), static_cast<size_t>(top_k));
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_FLOAT_EQ(boxes[i].score, peaks[i].score);
            EXPECT_EQ(boxes[i].coco_class, peaks[i].cls);
        }
    }
}

struct BadMapsCase {
    std::string name;
    cv::Mat heat, wh;
};

void PrintTo(const BadMapsCase& c, std::ostream* os) { *os << c.name; }

class CenterNetDecodeBadMaps : public ::testing::TestWithParam<BadMapsCase> {};

TEST_P(CenterNetDecodeBadMaps, AreRefused) {
    EXPECT_THROW(decode_centernet(GetParam().heat, GetParam().wh, kInput, kSame), std::invalid_argument);
}

cv::Mat blob(std::vector<int> shape, int type = CV_32F) { return cv::Mat(shape, type, cv::Scalar(0)); }

INSTANTIATE_TEST_SUITE_P(Cases, CenterNetDecodeBadMaps, ::testing::Values(
    BadMapsCase{"three_distances", blob({1, 80, 16, 16}), blob({1, 3, 16, 16})},
    BadMapsCase{"maps_of_other_sizes", blob({1, 80, 16, 16}), blob({1, 4, 8, 8})},
    BadMapsCase{"heatmaps_not_float", blob({1, 80, 16, 16}, CV_8U), blob({1, 4, 16, 16})},
    BadMapsCase{"distances_not_float", blob({1, 80, 16, 16}), blob({1, 4, 16, 16}, CV_64F)},
    BadMapsCase{"two_images", blob({2, 80, 16, 16}), blob({2, 4, 16, 16})},
    BadMapsCase{"plain_image", cv::Mat(16, 16, CV_32F, cv::Scalar(0)), blob({1, 4, 16, 16})},
    BadMapsCase{"empty", cv::Mat(), cv::Mat()}),
    [](const ::testing::TestParamInfo<BadMapsCase>& info) { return info.param.name; });

}  // namespace
