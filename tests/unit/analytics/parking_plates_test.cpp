// The plate rules of the parking pass: how much a text looks like a plate, and the final reading of
// a parked vehicle's plate, locally or through the client's outside service (the crop it is sent,
// and what its answers give).
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "alpr/SimpleLPR_API.h"
#include "analytics/ParkingPlates.h"
#include "base/Base64.h"
#include "base/ClientRecords.h"
#include "support/RecordingCallback.h"

namespace {

// The plate engine's Philippines mode, put back afterwards.
class Philippines {
public:
    // The old value is read in the initialiser list, before the body overwrites it. As the
    // destructor puts it back, an early return from a failed assertion does not leak the mode into
    // later tests.
    explicit Philippines(bool on) : before_(simpleLPR->isPhilipinCountryCode) { simpleLPR->isPhilipinCountryCode = on; }
    ~Philippines() { simpleLPR->isPhilipinCountryCode = before_; }

private:
    bool before_;
};

// The score depends on more than the text: y is the plate's vertical position, jp says that the
// outside service does the reading and ph sets the engine's mode.
struct ScoreCase {
    const char* text;
    int32_t y;
    bool jp, ph;
    int32_t score;
};
std::ostream& operator<<(std::ostream& os, const ScoreCase& c) {
    return os << '"' << c.text << "\" y " << c.y << (c.jp ? " jp" : "") << (c.ph ? " ph" : "");
}
class PlateScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(PlateScore, DigitsAndShapes) {
    const ScoreCase& c = GetParam();
    // A named object, so that the mode holds until the end of the test; an unnamed temporary would
    // restore it before the score is calculated.
    Philippines ph(c.ph);
    EXPECT_EQ(calc_plate_score(c.y, c.text, c.jp), c.score);
}

// Most rows are three points a digit: six digits give 18, and five give 15. The local shape rules
// lower that, to 8 for two digits, a letter and a dash, and from 24 to 20 for nine bare characters
// ending in 1. A lone digit counts 6 with the outside service and 3 without.
INSTANTIATE_TEST_SUITE_P(
    Table, PlateScore,
    ::testing::Values(ScoreCase{"29A-1234", 10, false, false, 8},     // six digits, the "DDL-" shape of 8
                      ScoreCase{"29A-1234", 10, false, true, 18},     // no shape rule in Philippines mode
                      ScoreCase{"29A-1234", 10, true, false, 18},     // nor with the outside service
                      ScoreCase{"51F-123.451", 10, false, false, 20}, // eight digits, 9 bare ending in 1
                      ScoreCase{"51F-123.451", 10, false, true, 24},
                      ScoreCase{"51F-123.455", 10, false, false, 24},
                      ScoreCase{"A1BCDEF", 10, true, false, 6},       // one digit with the outside service
                      ScoreCase{"A1BCDEF", 10, false, false, 3},
                      ScoreCase{"ABCDEF", 10, true, false, 0},
                      ScoreCase{"29A-1234", 0, false, false, 0},      // y 0
                      ScoreCase{"A1", 0, true, false, 0},
                      ScoreCase{"7", 10, false, false, 0},            // one character
                      ScoreCase{"29AB-123", 10, false, false, 15},    // the third is a letter, the fourth not "-"
                      ScoreCase{"2-A-1234", 10, false, false, 15}));

struct LocalCase {
    const char* text;
    bool ph;
    float conf;
};
std::ostream& operator<<(std::ostream& os, const LocalCase& c) { return os << '"' << c.text << (c.ph ? "\" ph" : "\""); }
class LocalReading : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalReading, TheEnginesTextWithItsConfidence) {
    Philippines ph(GetParam().ph);
    RecordingCallback events;
    events.install();
    // The entry at index 0 is a decoy. Reading the wrong index would return X with 0.5.
    const ParkingPlateList plates{{"X", 0.5f, 0, 0, 1, 1}, {GetParam().text, 0.9f, 10, 10, 50, 20}};
    // Starts at a value no reading has, so a result of 0 proves that the function wrote it.
    float conf = -1;
    EXPECT_EQ(detect_plate(cv::Mat(100, 100, CV_8UC3), 3, false, true, plates, 1, conf), GetParam().text);
    EXPECT_FLOAT_EQ(conf, GetParam().conf);
    EXPECT_TRUE(events.events().empty()) << "nothing goes to the client";
    // The recorder is a local object, so it must be unregistered before it goes out of scope.
    RecordingCallback::uninstall();
}

// The limit lies between six and seven characters: 51A123 loses its confidence, 51A1234 keeps it.
// The text itself is returned in either case.
INSTANTIATE_TEST_SUITE_P(Table, LocalReading,
                         ::testing::Values(LocalCase{"51A123", false, 0}, LocalCase{"51A123", true, 0.9f},
                                           LocalCase{"51A1234", false, 0.9f}, LocalCase{"", false, 0}));

// Index 1 is just past a list of one, and -1 lies before it. The index is checked in both modes,
// and the confidence is set to 0 rather than left as it was.
TEST(PlateIndex, OutsideTheListReadsNothing) {
    const ParkingPlateList plates{{"51A12345", 0.9f, 10, 10, 50, 20}};
    float conf = -1;
    EXPECT_EQ(detect_plate(cv::Mat(100, 100, CV_8UC3), 3, false, false, plates, 1, conf), std::nullopt);
    EXPECT_EQ(detect_plate(cv::Mat(100, 100, CV_8UC3), 3, true, false, plates, -1, conf), std::nullopt);
    EXPECT_EQ(conf, 0);
}

// The outside service as the client stands in for it: the request it was sent, and its answer.
class OutsideReading : public ::testing::Test {
protected:
    void SetUp() override {
        events.install();
        // Other messages are ignored, so the crop and the answer belong to the plate request
        // alone. The request object is filled in place, and detect_plate takes its result from
        // there.
        events.set_responder([this](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
            auto* request = d1.get<Zelmor_ALPR_Core::ExAnalyzeResultCS>();
            if (msg != DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC || !request) return;
            crop = cv::imdecode(base64_decode(request->countryCode).value_or(std::vector<uint8_t>{}), cv::IMREAD_COLOR);
            // Without a text the field is left as it arrived, which stands for a client that did
            // not answer. The confidence is written in either case.
            if (text) request->licensePlateNumber = *text;
            request->confidence = confidence;
        });
    }
    // The responder holds a pointer to this fixture, so the callback has to be removed before the
    // fixture is destroyed.
    void TearDown() override { RecordingCallback::uninstall(); }

    // Reads a list of one plate for camera 5 with the outside service switched on. The frame has
    // one plain colour, since only its size matters for the crop.
    std::optional<std::string> Read(const ParkingPlate& p, bool lpr = false, cv::Size frame = {1920, 1080}) {
        return detect_plate(cv::Mat(frame, CV_8UC3, cv::Scalar(40, 80, 120)), 5, true, lpr, {p}, 0, conf);
    }

    RecordingCallback events;
    std::optional<std::string> text;
    float confidence = 0;
    cv::Mat crop;
    float conf = -1;
};

struct CropCase {
    ParkingPlate plate;
    cv::Rect crop;
};
std::ostream& operator<<(std::ostream& os, const CropCase& c) {
    return os << c.plate.x << "," << c.plate.y << " " << c.plate.width << "x" << c.plate.height;
}
class PlateCrops : public OutsideReading, public ::testing::WithParamInterface<CropCase> {};

// Checks the rectangle by itself and then the image that was really sent, so that a right
// calculation with a wrong cut would still be noticed.
TEST_P(PlateCrops, AroundThePlateAndInsideTheFrame) {
    EXPECT_EQ(ParkingPlateCrop(GetParam().plate, 1920, 1080), GetParam().crop);
    Read(GetParam().plate);
    EXPECT_EQ(crop.size(), GetParam().crop.size()) << "the JPEG the client was sent";
}

// The last row is the plain case: 400 - 100 = 300, 300 - 70 = 230, 60 + 160 = 220 and 40 + 180 =
// 220. At the left and top edges the corner moves to 0 but the size stays. At the right edge 1800
// + 220 passes 1920, so the width becomes 1920 - 1800 - 1 = 119, and at the bottom the height
// becomes 1080 - 930 - 1 = 149.
INSTANTIATE_TEST_SUITE_P(Table, PlateCrops,
                         ::testing::Values(CropCase{{"", 0, 30, 20, 100, 40}, {0, 0, 260, 220}},
                                           CropCase{{"", 0, 1900, 500, 60, 40}, {1800, 430, 119, 220}},
                                           CropCase{{"", 0, 400, 1000, 60, 40}, {300, 930, 220, 149}},
                                           CropCase{{"", 0, 400, 300, 60, 40}, {300, 230, 220, 220}}));

// The crop would start at 2100 - 100 = 2000, beyond the width of 1920, so nothing is left to cut.
// The error comes before any request is sent.
TEST_F(OutsideReading, ABoxBeyondTheFrameIsAFailureOfThePass) {
    EXPECT_THROW(Read({"", 0, 2100, 500, 60, 40}), std::runtime_error);
    EXPECT_TRUE(events.events().empty());
}

struct AnswerCase {
    const char* name;
    std::optional<std::string> text;
    float confidence;
    bool lpr;
    // No value means that there is no reading, which is kept apart from the confidence: that is
    // passed on even then.
    std::optional<std::string> reading;
};
std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }
class OutsideAnswers : public OutsideReading, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OutsideAnswers, WhatTheClientWroteBack) {
    const AnswerCase& c = GetParam();
    text = c.text;
    confidence = c.confidence;
    // The plate carries a local text and 0.99, neither of which may turn up in the result, not
    // even when the service gives nothing.
    EXPECT_EQ(Read({"LOCAL1234", 0.99f, 300, 300, 90, 30}, c.lpr), c.reading);
    EXPECT_FLOAT_EQ(conf, c.confidence) << "the answer's confidence, whatever its text";
    const auto sent = events.events_of(DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value1, 5);
    EXPECT_EQ(sent[0].value2, c.lpr ? 1 : 0);
    EXPECT_TRUE(sent[0].data2.empty());
    const auto* request = sent[0].data1.get<Zelmor_ALPR_Core::ExAnalyzeResultCS>();
    ASSERT_NE(request, nullptr);
    // The request gives no position, only the picture, so the four fields stay at zero.
    EXPECT_EQ((std::array{request->x, request->y, request->width, request->height}), (std::array<int16_t, 4>{}));
    // The plate of 90 by 30 lies far from the edges, giving 90 + 160 = 250 and 30 + 180 = 210.
    EXPECT_EQ(crop.size(), cv::Size(250, 210));
}

// The text is returned whole, with the bar and what follows it; splitting it is left to the
// caller. A text of nothing but blanks counts as no reading, although its confidence still comes
// through.
INSTANTIATE_TEST_SUITE_P(
    Table, OutsideAnswers,
    ::testing::Values(AnswerCase{"PlateAndExtra", "51A12345|VIP", 0.9f, false, "51A12345|VIP"},
                      AnswerCase{"NotAnswered", std::nullopt, 0, false, std::nullopt},
                      AnswerCase{"Empty", "", 0.4f, false, std::nullopt},
                      AnswerCase{"Blanks", "  \t ", 0.5f, false, std::nullopt},
                      AnswerCase{"ThroughThePlateServer", "品川 300", 0.8f, true, "品川 300"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
