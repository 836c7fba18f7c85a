// Text rules and frame preparation of plate reading.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "alpr_test_support.h"

using namespace alpr_test;

namespace {

// The first four numbers are the image size and the slot limits handed to resize_mat; outW and
// outH are the size the image must have afterwards.
struct ResizeCase {
    int w, h, maxW, maxH;
    int outW, outH;
};

class ResizeMat : public ::testing::TestWithParam<ResizeCase> {};

// The image is changed in place, so the same Mat is measured after the call. Its constructor takes
// rows before columns, hence height first.
TEST_P(ResizeMat, ScalesByTheSlotLimits) {
    const ResizeCase c = GetParam();
    ALPRCoreData slot(nullptr, 0);
    slot.maxWidth = c.maxW;
    slot.maxHeight = c.maxH;
    cv::Mat m(c.h, c.w, CV_8UC3, cv::Scalar(1, 2, 3));
    resize_mat(&slot, m);
    EXPECT_EQ(m.cols, c.outW);
    EXPECT_EQ(m.rows, c.outH);
}

// The limits are not a hard bound: 1280x720 stays as it is under 1024x576, and 2560x1440 shrinks
// only by 0.85 to 2176x1224. Sizes are pinned to the pixel: 1000 rows cut to 576 would give 1500 *
// 0.576 = 864 columns, yet 863 is expected, so a change of rounding shows up here.
INSTANTIATE_TEST_SUITE_P(Table, ResizeMat,
                         ::testing::Values(ResizeCase{1920, 1080, 1024, 576, 1024, 575},
                                           ResizeCase{1600, 900, 1024, 576, 1024, 576},
                                           ResizeCase{1280, 720, 1024, 576, 1280, 720},
                                           ResizeCase{1400, 1400, 1024, 576, 1400, 1400},
                                           ResizeCase{1600, 1200, 1600, 576, 768, 576},
                                           ResizeCase{1500, 1000, 1500, 576, 863, 576},
                                           ResizeCase{1500, 500, 1500, 576, 1500, 500},
                                           ResizeCase{2560, 1440, 1024, 576, 2176, 1224},
                                           ResizeCase{3840, 2160, 1024, 576, 3264, 1836}));

// jp is passed to calc_score3 as an argument, while ph reaches it through the shared simpleLPR
// object.
struct Score3Case {
    int16_t y, w, h;
    const char* text;
    bool jp;
    bool ph;
    int32_t score;
};

class CalcScore3 : public ::testing::TestWithParam<Score3Case> {};

TEST_P(CalcScore3, ScoresTheTextShape) {
    const Score3Case c = GetParam();
    OptionsGuard guard;
    // Must be set before the call, since the score depends on it: "51A-1234" gives 8 without the
    // flag and 18 with it.
    simpleLPR->isPhilipinCountryCode = c.ph;
    EXPECT_EQ(calc_score3(c.y, c.w, c.h, c.text, c.jp), c.score) << c.text;
}

// Rows that differ in one number isolate one condition. "51A-1234" scores 8 at y 10, width 80 and
// height 20, but 0 once y is 0, the width is 4 or the height is 1.
INSTANTIATE_TEST_SUITE_P(Table, CalcScore3,
                         ::testing::Values(Score3Case{10, 80, 20, "A", false, false, 0},
                                           Score3Case{10, 80, 20, "AB", false, false, 0},
                                           Score3Case{10, 80, 20, "51A-1234", false, false, 8},
                                           Score3Case{10, 80, 20, "51A-1234", false, true, 18},
                                           Score3Case{10, 80, 20, "51F-123.451", false, false, 20},
                                           Score3Case{0, 80, 20, "51A-1234", false, false, 0},
                                           Score3Case{10, 4, 20, "51A-1234", false, false, 0},
                                           Score3Case{10, 80, 1, "51A-1234", false, false, 0},
                                           Score3Case{10, 5, 60, "A1", true, false, 6},
                                           Score3Case{10, 10, 60, "12", true, false, 0},
                                           Score3Case{10, 80, 20, "1234", true, false, 12}));

TEST(FormatVnPlate, RepairsOrDropsTheLocalForm) {
    struct Case {
        const char* text;
        const char* country;
        float conf;
        const char* outText;
        const char* outCountry;
        float outConf;
    };
    // Confidence decides as much as the text. "51A12345" at 0.95 gets its separators, the country
    // VN and 0.05 less confidence, while at exactly 0.9 it is left alone. A text already in the
    // full form still gains the country and pays the 0.05. "AB-12-345" keeps its text but loses VN
    // at 0.85.
    const Case cases[] = {
        {"AB-12-345", "VN", 0.85f, "AB-12-345", "", 0.85f},
        {"AB-12-345", "VN", 0.95f, "AB-12-345", "VN", 0.95f},
        {"51A12345", "", 0.95f, "51A-123.45", "VN", 0.95f - 0.05f},
        {"51A12345", "", 0.9f, "51A12345", "", 0.9f},
        {"30E123456", "", 0.95f, "30E-123.456", "VN", 0.95f - 0.05f},
        {"30E-123.456", "", 0.95f, "30E-123.456", "VN", 0.95f - 0.05f},
        {"5AA12345", "", 0.95f, "5AA12345", "", 0.95f},
        {"51A1234", "", 0.95f, "51A1234", "", 0.95f},
    };
    for (const Case& c : cases) {
        AnalyzeResult r = MakeResult({c.text, c.conf, 10, 10, 80, 20, c.country});
        format_vn_plate(&r, nullptr);
        EXPECT_STREQ(r.licensePlate, c.outText) << c.text;
        EXPECT_STREQ(r.countryCode, c.outCountry) << c.text;
        EXPECT_FLOAT_EQ(r.confidence, c.outConf) << c.text;
    }
}

TEST(TextHelpers, CountSubStringAndPlateNumber) {
    EXPECT_EQ(count_sub_string("A-B-C", "-"), 2);
    EXPECT_EQ(count_sub_string("AAB", "AB"), 2);
    EXPECT_EQ(count_sub_string("", "A"), 0);
    // The confidence must be strictly above 0.4, and the text needs both a letter and a digit.
    EXPECT_FALSE(is_plate_number("A1", 0.4f));
    EXPECT_TRUE(is_plate_number("A1", 0.41f));
    EXPECT_FALSE(is_plate_number("1", 0.9f));
    EXPECT_FALSE(is_plate_number("AB", 0.9f));
}

// The score helpers accept this local type, so they work on any reading that has these field
// names. The field order matters to the brace lists below.
struct CSReading {
    bool isVN = false;
    int16_t y = 10;
    std::string licensePlate;
    std::string licensePlateSearch;
};

TEST(VoteScores, CalcScore2AndCalcScore) {
    // A reading marked isVN gets 10 even with y 0 and no text; the others need a y above 0 and a
    // long enough search text.
    EXPECT_EQ(calc_score2(CSReading{true, 0, "", ""}, 80, 20, false), 10);
    EXPECT_EQ(calc_score2(CSReading{false, 10, "", "51A12"}, 80, 20, false), 6);
    EXPECT_EQ(calc_score2(CSReading{false, 10, "", "51A1"}, 80, 20, false), 0);
    EXPECT_EQ(calc_score2(CSReading{false, 0, "", "51A12"}, 80, 20, false), 0);
    EXPECT_EQ(calc_score2(CSReading{false, 10, "", "A1"}, 80, 20, true), 6);

    std::vector<CSReading> list = {{false, 10, "", "51A12345"},  // 10 + 30
                                   {false, 10, "", "5A123"},     // 5 + 10 (four digits, a run of 3 at the end)
                                   {false, 10, "", "AB1234X"},   // 0 + 5 (4 digits, no run at the end)
                                   {false, 10, "", "12"}};       // too short
    // The scores of the readings are summed; the last one is too short and adds nothing.
    EXPECT_EQ(calc_score(list, false), 40 + 15 + 5);
    std::vector<CSReading> jp = {{false, 10, "12-34", "1234"}};
    EXPECT_EQ(calc_score(jp, true), 20);
}

TEST(DrawMask, FillsMaskRectanglesOnACopy) {
    ALPRCoreData slot(nullptr, 0);
    // The second rectangle covers columns 90 to 139 and rows 40 to 89 of a 100 by 60 image, so it
    // has to be clipped before filling.
    slot.maskRects = {cv::Rect(10, 10, 20, 20), cv::Rect(90, 40, 50, 50)};  // the second reaches outside
    cv::Mat src(60, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat out = draw_mask(src, &slot);
    // at() takes the row first, so (55, 95) below is row 55, column 95, inside the clipped part.
    EXPECT_EQ(out.at<cv::Vec3b>(15, 15), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(out.at<cv::Vec3b>(55, 95), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(out.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
    // Copying a cv::Mat shares its pixels, so this fails if draw_mask paints without a deep copy.
    EXPECT_EQ(src.at<cv::Vec3b>(15, 15), cv::Vec3b(0, 0, 0));
}

TEST(ValidAnalyzeResult, OpensOnAConfidentPlateShapedReading) {
    ALPRCoreData slot(nullptr, 0);
    // Each reading misses one condition: 0.4 is not above the limit, and "ABCDEF" has no digit.
    PlateReadings none = MakeResults({{"51A-1234", 0.4f}, {"ABCDEF", 0.99f}});
    EXPECT_FALSE(valid_analyze_result(&slot, none));
    // A refused list also leaves the caller's pointer null, so callers must not index it
    // afterwards.
    EXPECT_EQ(none, nullptr);
    PlateReadings some = MakeResults({{"ABCDEF", 0.99f}, {"51A-1234", 0.41f}});
    EXPECT_TRUE(valid_analyze_result(&slot, some));
    ASSERT_NE(some, nullptr);
    // With this flag set the check passes even for a list without readings.
    slot.useAdvancedDetectPlate = true;
    PlateReadings adv = MakeResults({});
    EXPECT_TRUE(valid_analyze_result(&slot, adv));
}

}  // namespace
