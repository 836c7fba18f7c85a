// The plate shapes of each country mode, read through the wrapper as a site reads them and through
// `zelmor read`; the country modes never force a reading into another country's shape; text that
// is on no plate is never a sure result.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>

#include "PlateFormats.h"
#include "PlateSynth.h"
#include "alpr/SimpleLPR_API.h"
#include "support/LiveSupport.h"

namespace {

struct ShapeCase {
    const char* name;
    const char* iso;
    const char* top;
    const char* bottom;  // empty: a one-line plate
    const char* text;    // what the engine reports
    bool yellow;
    int width;           // plate width in pixels
    float tiltDeg;
    float slopeDeg = 0;  // seen from the side: the lines slope by this much, the characters stay upright
    float faintStart = 0;  // the bottom line's first character this much fainter (worn paint, a shadow)
};

plate_synth::PlateSpec Spec(const ShapeCase& c) {
    plate_synth::PlateSpec p;
    p.iso = c.iso;
    p.top = c.top;
    p.bottom = c.bottom;
    p.text = c.text;
    p.layout = c.bottom[0] ? plate_synth::Layout::TwoLine : plate_synth::Layout::OneLine;
    p.yellowGround = c.yellow;
    return p;
}

// A street-like 640 x 360 picture with the plate on a car body, turned by tiltDeg and its lines
// sloped by slopeDeg with upright characters (a plate seen from the side), slightly blurred and noisy;
// with faintStart, the bottom line's first character faded by that share and the picture blurred more.
cv::Mat Scene(plate_synth::Generator& gen, const plate_synth::PlateSpec& p, int width, float tiltDeg, uint32_t seed,
              cv::Rect* where = nullptr, float slopeDeg = 0, float faintStart = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, 1);
    cv::Mat img(360, 640, CV_8UC3);
    for (int y = 0; y < img.rows; ++y) img.row(y).setTo(cv::Scalar(60 + y / 4, 90 + y / 5, 110 - y / 6));
    cv::Mat plate = gen.drawPlate(p, width);
    if (faintStart > 0 && !p.bottom.empty()) {
        // The bottom line's first character blended towards the plate's ground.
        cv::Mat start = plate(cv::Rect(0, plate.rows / 2, plate.cols * 22 / 100, plate.rows / 2));
        const cv::Scalar ground = plate.at<cv::Vec3b>(plate.rows / 2, 2);
        cv::addWeighted(start, 1.0 - faintStart, cv::Mat(start.size(), start.type(), ground), faintStart, 0, start);
    }
    const cv::Point2f c(200 + u(rng) * 240, 150 + u(rng) * 80);
    cv::rectangle(img, cv::Rect(cv::Point(static_cast<int>(c.x - plate.cols * 1.4f), static_cast<int>(c.y - plate.rows * 2.5f)),
                                cv::Point(static_cast<int>(c.x + plate.cols * 1.4f), static_cast<int>(c.y + plate.rows * 1.6f))),
                  cv::Scalar(u(rng) * 255, u(rng) * 255, u(rng) * 255), cv::FILLED);
    cv::Matx23d m = cv::getRotationMatrix2D(cv::Point2f(plate.cols / 2.f, plate.rows / 2.f), -tiltDeg, 1.0);
    // The slope: each column moved down in proportion to its distance from the plate's middle.
    const double slope = std::tan(slopeDeg * CV_PI / 180.0);
    for (int r = 0; r < 2; ++r) {
        m(r, 0) += m(r, 1) * slope;
        m(r, 2) -= m(r, 1) * slope * plate.cols / 2.0;
    }
    m(0, 2) += c.x - plate.cols / 2.0;
    m(1, 2) += c.y - plate.rows / 2.0;
    cv::Mat warped, mask;
    cv::warpAffine(plate, warped, m, img.size(), cv::INTER_LINEAR);
    cv::warpAffine(cv::Mat(plate.size(), CV_8UC1, cv::Scalar(255)), mask, m, img.size(), cv::INTER_LINEAR);
    warped.copyTo(img, mask > 128);
    if (where) *where = cv::boundingRect(mask > 128);
    cv::GaussianBlur(img, img, cv::Size(), faintStart > 0 ? 1.1 : 0.6);
    cv::Mat noise(img.size(), CV_16SC3);
    cv::randn(noise, 0, 4);
    cv::Mat out;
    img.convertTo(out, CV_16SC3);
    out += noise;
    out.convertTo(img, CV_8UC3);
    return img;
}

cv::Mat Grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// The wrapper in a country mode, as the start-up sets it. The wrapper's engine is one for the
// process: one of these at a time.
class ModeEngine {
public:
    explicit ModeEngine(bool vietnam) {
        api_.isVietnamCountryCode = vietnam;
        api_.isPhilipinCountryCode = !vietnam;
        ok_ = api_.initialize(0.917857f);
    }
    ~ModeEngine() { api_.release(); }
    bool ok() const { return ok_; }
    const char* error() { return api_.GetLastError(); }
    // The readings of a grey picture, as the still-image reading gives them (confidence above 0.25).
    std::vector<AnalyzeResult> read(const cv::Mat& grey) {
        const SimpleLPR_API::AnalyzeReadings r = api_.Analyze(grey);
        std::vector<AnalyzeResult> out;
        for (const AnalyzeResult& x : r)
            if (x.licensePlate[0]) out.push_back(x);
        return out;
    }

private:
    SimpleLPR_API api_;
    bool ok_ = false;
};

const AnalyzeResult* Top(const std::vector<AnalyzeResult>& r) {
    const AnalyzeResult* best = nullptr;
    for (auto& x : r)
        if (!best || x.confidence > best->confidence) best = &x;
    return best;
}

const ShapeCase kVietnam[] = {
    {"one_line", "VN", "51A-123.45", "", "51A-123.45", false, 300, 0},
    {"one_line_four_digits_tilted", "VN", "30F-4252", "", "30F-4252", false, 140, 15},
    {"one_line_small", "VN", "43C-667.29", "", "43C-667.29", false, 100, -6},
    {"one_line_yellow", "VN", "29H-753.67", "", "29H-753.67", true, 180, -10},
    {"one_line_two_letter_series", "VN", "60LD-001.30", "", "60LD-001.30", false, 220, 4},
    {"two_line_car", "VN", "51A", "123.45", "51A-123.45", false, 110, 0},
    {"two_line_car_yellow_tilted", "VN", "60C", "651.08", "60C-651.08", true, 150, 12},
    {"motorbike_two_letters", "VN", "29-BN", "023.71", "29BN-023.71", false, 90, 0},
    {"motorbike_letter_digit", "VN", "60-F3", "755.23", "60F3-755.23", false, 64, 0},
    {"motorbike_smallest", "VN", "59-A1", "001.28", "59A1-001.28", false, 40, 0},
    {"motorbike_tilted", "VN", "52-X4", "5525", "52X4-5525", false, 120, -15},
    {"motorbike_seen_from_the_side", "VN", "60-AA", "221.55", "60AA-221.55", false, 56, 0, 22},
    {"two_line_car_seen_from_the_side", "VN", "51G", "449.62", "51G-449.62", true, 80, 0, -25},
};

const ShapeCase kPhilippines[] = {
    {"car", "PH", "ABC 1234", "", "ABC 1234", false, 240, 0},
    {"car_small_tilted", "PH", "NDA 4567", "", "NDA 4567", false, 90, 15},
    {"car_three_digits", "PH", "WTP 582", "", "WTP 582", false, 160, -8},
    {"car_wide", "PH", "PQR 8931", "", "PQR 8931", false, 300, -3},
    {"motorbike_one_line", "PH", "123 ABC", "", "123 ABC", false, 130, 5},
    {"motorbike_two_lines", "PH", "482", "KTV", "482 KTV", false, 70, 0},
};

class VietnamShapes : public ::testing::TestWithParam<ShapeCase> {};
class PhilippineShapes : public ::testing::TestWithParam<ShapeCase> {};

void ExpectReadInMode(const ShapeCase& c, bool vietnam) {
    ModeEngine e(vietnam);
    ASSERT_TRUE(e.ok()) << e.error();
    plate_synth::Generator gen(17);
    cv::Rect where;
    const cv::Mat scene = Scene(gen, Spec(c), c.width, c.tiltDeg, 5, &where, c.slopeDeg);
    const auto res = e.read(Grey(scene));
    const AnalyzeResult* top = Top(res);
    ASSERT_NE(top, nullptr) << "no plate read";
    EXPECT_STREQ(top->licensePlate, c.text);
    EXPECT_STREQ(top->countryCode, c.iso);
    EXPECT_GT((cv::Rect(top->x, top->y, top->width, top->height) & where).area(), 0) << "the box lies on the plate";
}

}  // namespace

TEST_P(VietnamShapes, ReadInVietnamMode) { ExpectReadInMode(GetParam(), true); }
TEST_P(PhilippineShapes, ReadInPhilippineMode) { ExpectReadInMode(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(Plates, VietnamShapes, ::testing::ValuesIn(kVietnam),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Plates, PhilippineShapes, ::testing::ValuesIn(kPhilippines),
                         [](const auto& info) { return std::string(info.param.name); });

// The same pictures through the command a person runs: one JSON line per picture, the plate's
// text first.
TEST(ZelmorRead, ReadsEachShapeInItsCountryMode) {
    zt::TempDir tmp;
    plate_synth::Generator gen(17);
    for (bool vietnam : {true, false}) {
        SCOPED_TRACE(vietnam ? "Vietnam" : "Philippines");
        std::vector<const ShapeCase*> cases;
        for (const auto& c : kVietnam)
            if (vietnam) cases.push_back(&c);
        for (const auto& c : kPhilippines)
            if (!vietnam) cases.push_back(&c);
        std::string files;
        for (const ShapeCase* c : cases) {
            const std::string f = tmp.file(std::string(c->name) + (vietnam ? "_vn" : "_ph") + ".jpg");
            ASSERT_TRUE(cv::imwrite(f, Scene(gen, Spec(*c), c->width, c->tiltDeg, 5, nullptr, c->slopeDeg)));
            files += " " + f;
        }
        const std::string out = tmp.file(vietnam ? "vn.json" : "ph.json");
        ASSERT_EQ(zt::Run(std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor read " + (vietnam ? "--vietnam" : "--philippines") +
                          " --base " + tmp.path() + files + " > " + out + " 2>/dev/null"),
                  0);
        std::ifstream in(out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("{\"file\":", 0) == 0) lines.push_back(l);
        ASSERT_EQ(lines.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string want = std::string("\"plates\":[{\"text\":\"") + cases[i]->text + "\",\"country\":\"" + cases[i]->iso + "\"";
            EXPECT_NE(lines[i].find(want), std::string::npos) << cases[i]->name << ": " << lines[i];
        }
    }
}

// Vietnamese plates whose characters all have look-alikes of the other kind (G and 6, S and 5, O
// and 0, B and 8) in Vietnam mode: read in the Vietnamese shape, never in the Philippine one above
// the still-image threshold, whatever the recogniser makes of them.
TEST(CountryModes, VietnamesePlatesOfLookAlikesAreNeverReadInThePhilippineShape) {
    ModeEngine vn(true);
    ASSERT_TRUE(vn.ok()) << vn.error();
    plate_synth::Generator gen(41);
    const char* texts[] = {"60K-348.80", "51H-052.15", "65S-680.50", "56G-5058", "60B-855.06", "85S-6068"};
    int exact = 0, n = 0;
    for (const char* t : texts)
        for (int width : {100, 140, 200}) {
            SCOPED_TRACE(std::string(t) + " " + std::to_string(width));
            plate_synth::PlateSpec p;
            p.iso = "VN";
            p.top = p.text = t;
            for (float tilt : {0.f, 9.f}) {
                const auto res = vn.read(Grey(Scene(gen, p, width, tilt, static_cast<uint32_t>(n))));
                ++n;
                for (auto& r : res) EXPECT_STRNE(r.countryCode, "PH") << r.licensePlate << " " << r.confidence;
                const AnalyzeResult* top = Top(res);
                const bool ok = top && std::string(top->licensePlate) == t;
                exact += ok;
                if (!ok) std::cout << t << " at " << width << " px, " << tilt << " deg: read " << (top ? top->licensePlate : "nothing") << "\n";
            }
        }
    EXPECT_GE(exact, n - 3) << exact << " of " << n << " read exactly";
}

// The same in the reading rules alone: a line the recogniser read as "GOK3488" (a lost digit, and
// 6 and 0 read as letters) is the Philippine shape only in Philippine mode.
TEST(CountryModes, AReadingTakesOnlyTheSiteCountrysShapeWhenItNeedsMending) {
    auto hyp = [](char best, float p, char letter, float pl, char digit, float pd) {
        plate_engine::CharHyp h;
        h.best = best;
        h.pBest = p;
        h.bestLetter = letter;
        h.pLetter = pl;
        h.bestDigit = digit;
        h.pDigit = pd;
        if (letter) h.letters[static_cast<size_t>(letter - 'A')] = pl;
        return h;
    };
    // G O K 3 4 8 8: the first two are look-alikes of 6 and 0.
    const std::vector<plate_engine::CharHyp> gok = {hyp('G', 0.9f, 'G', 0.9f, '6', 0.08f), hyp('O', 0.9f, 'O', 0.9f, '0', 0.09f),
                                                    hyp('K', 0.99f, 'K', 0.99f, 0, 0), hyp('3', 0.99f, 0, 0, '3', 0.99f),
                                                    hyp('4', 0.99f, 0, 0, '4', 0.99f), hyp('8', 0.99f, 'B', 0.01f, '8', 0.99f),
                                                    hyp('8', 0.99f, 'B', 0.01f, '8', 0.99f)};
    struct Mode {
        const char* name;
        plate_engine::CountryWeights w;
        const char* text;
        const char* iso;
    };
    const Mode modes[] = {{"Vietnam", {1.f, 0.5f, 0.5f}, "60K-3488", "VN"}, {"Philippines", {0.5f, 1.f, 0.5f}, "GOK 3488", "PH"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        const plate_engine::FormatRead r = plate_engine::MatchFormats({gok}, m.w);
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.text, m.text);
        EXPECT_EQ(r.iso, m.iso);
    }
    // With the site's shapes unable to take it, another country's shape takes it only as read and
    // never above the threshold.
    const std::vector<plate_engine::CharHyp> ph = {hyp('W', 0.99f, 'W', 0.99f, 0, 0), hyp('T', 0.99f, 'T', 0.99f, '1', 0.01f),
                                                   hyp('P', 0.99f, 'P', 0.99f, 0, 0), hyp('5', 0.99f, 'S', 0.01f, '5', 0.99f),
                                                   hyp('8', 0.99f, 'B', 0.01f, '8', 0.99f), hyp('2', 0.99f, 'Z', 0.01f, '2', 0.99f)};
    const plate_engine::FormatRead r = plate_engine::MatchFormats({ph}, {1.f, 0.5f, 0.5f});
    if (r.iso == "PH") EXPECT_LE(r.confidence, plate_engine::kOtherCountryConfidence);
}

// Text on no plate: the words across the top of Philippine plates, numbers painted on a vehicle's
// body. The plate under them is read; the words and numbers never make a sure result.
TEST(NotPlates, WordsOnThePlateAndNumbersOnTheBodyAreNeverSure) {
    plate_synth::Generator gen(8);
    struct Case {
        bool vietnam;
        const char* iso;
        const char* plate;
        const char* band;     // words across the plate's top
        const char* painted;  // a number on the body beside the plate
    };
    const Case cases[] = {
        {false, "PH", "NBC 1234", "REPUBLIKA NG PILIPINAS", "TAXI 0917"},
        {false, "PH", "DAB 5721", "MATATAG NA REPUBLIKA", "BUS 52"},
        {false, "PH", "ZTE 904", "LTO PHILIPPINES 2024", "1-800-7777"},
        {true, "VN", "51F-276.18", "", "TUYEN 52"},
        {true, "VN", "30E-611.94", "", "XE 86 HOTLINE 0909"},
    };
    for (bool vietnam : {true, false}) {
        ModeEngine e(vietnam);
        ASSERT_TRUE(e.ok()) << e.error();
        for (const Case& c : cases) {
            if (c.vietnam != vietnam) continue;
            SCOPED_TRACE(c.plate);
            plate_synth::PlateSpec p;
            p.iso = c.iso;
            p.top = p.text = c.plate;
            p.band = c.band;
            for (int width : {130, 220}) {
                cv::Mat scene = Scene(gen, p, width, 3, static_cast<uint32_t>(width));
                // The painted number: large, on the body above the plate.
                cv::putText(scene, c.painted, cv::Point(60, 70), cv::FONT_HERSHEY_DUPLEX, 1.6, cv::Scalar(20, 20, 20), 4,
                            cv::LINE_AA);
                const auto res = e.read(Grey(scene));
                const AnalyzeResult* top = Top(res);
                ASSERT_NE(top, nullptr);
                EXPECT_STREQ(top->licensePlate, c.plate);
                for (auto& r : res)
                    if (std::string(r.licensePlate) != c.plate) EXPECT_LT(r.confidence, 0.8f) << r.licensePlate;
            }
        }
    }
}

#endif

// Small two-line plates whose bottom line begins with a faint character (worn paint, a shadow), in
// blurred pictures: the finder's box often leaves that character out, so small lines are also read
// with wider margins. Each plate is read in several pictures of its own noise; most are read
// exactly.
TEST(SmallPlates, AFaintFirstCharacterIsMostlyRead) {
    ModeEngine e(true);
    ASSERT_TRUE(e.ok()) << e.error();
    const ShapeCase cases[] = {
        {"two_line_car", "VN", "51A", "123.41", "51A-123.41", false, 60, 0, 0, 0.8f},
        {"motorbike", "VN", "60-H1", "641.85", "60H1-641.85", false, 50, 0, 0, 0.7f},
        {"two_line_car_narrower", "VN", "30F", "605.27", "30F-605.27", false, 56, 0, 0, 0.75f},
        {"motorbike_smaller", "VN", "29-Z2", "643.80", "29Z2-643.80", false, 48, 0, 0, 0.75f},
        {"motorbike_tilted", "VN", "88-F1", "536.25", "88F1-536.25", false, 52, 4, 0, 0.7f},
    };
    constexpr uint32_t kPictures = 6;
    int exact = 0, n = 0;
    for (const auto& c : cases)
        for (uint32_t seed = 0; seed < kPictures; ++seed) {
            plate_synth::Generator gen(17 + seed);
            cv::theRNG().state = 1000 + seed;  // the noise of each picture
            const auto res = e.read(Grey(Scene(gen, Spec(c), c.width, c.tiltDeg, seed, nullptr, c.slopeDeg, c.faintStart)));
            const AnalyzeResult* top = Top(res);
            const bool ok = top && std::string(top->licensePlate) == c.text;
            exact += ok;
            ++n;
            if (!ok) std::cout << c.name << " picture " << seed << ": read " << (top ? top->licensePlate : "nothing") << "\n";
        }
    // Read with the box's own margins only, 14 of these 30 come out exactly.
    EXPECT_GE(exact, 17) << exact << " of " << n << " read exactly";
}
