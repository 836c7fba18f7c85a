// The plate engine wrapper against the scripted engine.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "support/ScriptedEngineControl.h"
#include "alpr/SimpleLPR_API.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace S = SimpleLPR3_Scripted;
using Readings = PlateReadings;

namespace {

// One control object serves all the tests, so settings and counters carry over until SetUp resets
// them.
S::Control& Script() { return zt::ScriptedEngine(); }

// Builds a candidate with exactly one match. The default box and country suit tests that look only
// at text and confidence.
S::Candidate Cand(const wchar_t* text, float conf, SimpleLPR3_Native::SIMPLELPR_Rect box = {10, 20, 80, 20},
                  const wchar_t* iso = L"VN", std::vector<int32_t> elements = {}) {
    S::Candidate c;
    c.box = box;
    S::Match m;
    m.text = text;
    m.iso = iso;
    m.confidence = conf;
    m.elementValues = std::move(elements);
    c.matches.push_back(m);
    return c;
}

// Queues the answer to one later analysis; answers are used in the order they were queued. The
// analysis is built before the lock is taken, so the lock covers only the append.
void Push(std::vector<S::Candidate> cands) {
    S::Analysis a;
    a.candidates = std::move(cands);
    std::lock_guard<std::mutex> g(Script().lock);
    Script().script.push_back(std::move(a));
}

// Takes width before height, the reverse of the Mat constructor. The pixels are random, so a test
// may compare them only with something computed from the same image.
cv::Mat Bgr(int w = 64, int h = 48) {
    cv::Mat m(h, w, CV_8UC3);
    cv::randu(m, 0, 255);
    return m;
}

// Runs the wrapper against the scripted library and checks after each test that the engine objects
// were given back exactly once. A test queues answers, calls Start, analyses and fetches the
// readings.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library name has to be chosen before initialize, which is where the library gets
        // loaded.
        ASSERT_TRUE(SimpleLPR_API::SetEngineLibraryName(SIMPLELPR_SCRIPTED_LIBRARY));
        Script().reset();
        api.isPhilipinCountryCode = api.isVietnamCountryCode = false;
    }
    void TearDown() override {
        // Released by hand because the api member is destroyed only after TearDown, too late for
        // the count of live objects below. A list still waiting in the wrapper has to go here too.
        api.release();
        EXPECT_EQ(Script().live, 0);
        EXPECT_EQ(Script().overReleases, 0);
        // The name is static and outlives this fixture, so it is set again for the tests that
        // follow.
        SimpleLPR_API::SetEngineLibraryName("");
    }
    // A failing ASSERT_TRUE leaves only this helper, not the test that called it.
    void Start() { ASSERT_TRUE(api.initialize(0.917857f)) << api.GetLastError(); }
    // Queues, analyses and fetches in one go. The result of AnalyzeFromMat is dropped because some
    // callers expect no readings; they look at the returned pointer instead.
    Readings Read(std::vector<S::Candidate> cands, const ConvertOriginal* conv = nullptr) {
        Push(std::move(cands));
        api.AnalyzeFromMat(Bgr());
        return api.GetResult(conv);
    }
    SimpleLPR_API api;
};

}  // namespace

// Texts are compared by content, and floats exactly, since the tests copy them and never recompute
// them. A field added to AnalyzeResult must be added here too, or the reset and copy checks will
// not notice it.
bool SameFields(const AnalyzeResult& a, const AnalyzeResult& b) {
    return std::strcmp(a.licensePlate, b.licensePlate) == 0 && std::strcmp(a.countryCode, b.countryCode) == 0 &&
           a.confidence == b.confidence && a.plateIndex == b.plateIndex && a.isWaitingServer == b.isWaitingServer &&
           a.plateWidth == b.plateWidth && a.ny == b.ny && a.matIndex == b.matIndex && a.trackDistance == b.trackDistance &&
           a.x == b.x && a.y == b.y && a.originalX == b.originalX && a.originalY == b.originalY && a.width == b.width &&
           a.height == b.height && a.detectionIndex == b.detectionIndex && a.score3 == b.score3 &&
           a.isHandFormat == b.isHandFormat && a.isVN == b.isVN && a.isLowConf == b.isLowConf;
}

TEST(AnalyzeResultTest, ConstructionResetCopyAndAssignment) {
    AnalyzeResult a;
    EXPECT_STREQ(a.licensePlate, "");
    EXPECT_STREQ(a.countryCode, "");
    EXPECT_EQ(a.plateIndex, -1);
    EXPECT_EQ(a.plateWidth, -1);
    EXPECT_EQ(a.ny, -1);
    EXPECT_EQ(a.originalX, -1);
    EXPECT_EQ(a.originalY, -1);
    EXPECT_EQ(a.detectionIndex, -1);
    EXPECT_EQ(a.confidence, 0.f);
    EXPECT_EQ(a.matIndex, 0);
    // The bitwise or is 0 only if all four numbers are 0.
    EXPECT_EQ(a.x | a.y | a.width | a.height, 0);
    EXPECT_FALSE(a.isWaitingServer || a.isHandFormat || a.isVN || a.isLowConf);

    // Fills the fields with values unlike those of a new object, so a field that reset or an
    // assignment forgets becomes visible.
    auto filled = [] {
        AnalyzeResult r;
        std::strcpy(r.licensePlate, "51F-123.45");
        std::strcpy(r.countryCode, "VN");
        r.confidence = 0.9f;
        r.plateIndex = 2;
        r.isWaitingServer = true;
        r.plateWidth = 40;
        r.ny = 300;
        r.matIndex = 7;
        r.trackDistance = 12.5f;
        r.x = 1, r.y = 2, r.originalX = 3, r.originalY = 4, r.width = 5, r.height = 6;
        r.detectionIndex = 9;
        r.score3 = 11;
        r.isHandFormat = r.isVN = r.isLowConf = true;
        return r;
    };
    AnalyzeResult r = filled();
    r.reset();
    EXPECT_EQ(r.trackDistance, 12.5f);
    // Cleared by hand because reset keeps it; otherwise the comparison with the new object would
    // fail.
    r.trackDistance = 0;
    EXPECT_TRUE(SameFields(r, a)) << "reset leaves only trackDistance";

    // These four fields get values of their own because copy must leave them alone, while
    // assignment further down replaces them.
    AnalyzeResult target;
    std::strcpy(target.licensePlate, "KEEP");
    std::strcpy(target.countryCode, "JP");
    target.ny = 77;
    target.trackDistance = 3.5f;
    AnalyzeResult src = filled();
    target.copy(src);
    EXPECT_STREQ(target.licensePlate, "KEEP");
    EXPECT_STREQ(target.countryCode, "JP");
    EXPECT_EQ(target.ny, 77);
    EXPECT_EQ(target.trackDistance, 3.5f);
    EXPECT_EQ(target.confidence, src.confidence);
    EXPECT_EQ(target.detectionIndex, src.detectionIndex);
    EXPECT_EQ(target.x, src.x);
    EXPECT_TRUE(target.isLowConf);

    AnalyzeResult c1, c2;
    c1 = src;
    // The move comes after the last use of src as a source; only its plate text is looked at
    // again.
    c2 = std::move(src);
    EXPECT_TRUE(SameFields(c1, filled()));
    EXPECT_TRUE(SameFields(c2, filled()));
    // The expected result of copy: the source with the four kept fields put back.
    AnalyzeResult expectCopy = filled();
    std::strcpy(expectCopy.licensePlate, "KEEP");
    std::strcpy(expectCopy.countryCode, "JP");
    expectCopy.ny = 77;
    expectCopy.trackDistance = 3.5f;
    EXPECT_TRUE(SameFields(target, expectCopy)) << "copy: every other field from the source";
    EXPECT_STREQ(src.licensePlate, "51F-123.45") << "move leaves the source unchanged";
}

TEST(SimpleLPRStatic, PhilippineScore) {
    const struct {
        const char* text;
        int score;
    } cases[] = {
        {"AB-12-34-56", 0},  // three separators
        {"ABC-1234", 20},
        {"ABC 1234", 20},
        {"1234567", 0},      // fewer than two letters
        {"  ABC  1234 ", 20},
        {"AB-1", 0},         // too short
        {"ABCDEFGHIJKLM1", 0},  // too long
        {"ABC 123", 15},
        {"", 0},
    };
    // Spaces around or doubled inside the text cost nothing, so "  ABC  1234 " scores 20 like "ABC
    // 1234". One digit fewer, as in "ABC 123", gives 15.
    for (auto& c : cases) EXPECT_EQ(SimpleLPR_API::calScorePhilipin(c.text), c.score) << c.text;
    EXPECT_EQ(SimpleLPR_API::calScorePhilipin(nullptr), 0);
}

TEST(SimpleLPRStatic, RatioOfConvertOriginal) {
    ConvertOriginal c{1920, 1080, 1400, 788};
    // 1080 / 788 is 1.37056, while the widths give 1920 / 1400 = 1.37143. The tolerance of 1e-4 is
    // small enough to tell the two apart.
    EXPECT_NEAR(c.get_ratio(), 1.37056, 1e-4);
    EXPECT_EQ(ConvertOriginal{}.get_ratio(), 1.f) << "no working size: unscaled";
}

TEST(SimpleLPRStatic, ConvertByteArrayToMat) {
    // A missing array gives a black image, whereas an empty or undecodable one gives an empty Mat,
    // so callers can tell these cases apart.
    cv::Mat black = SimpleLPR_API::ConvertByteArrayToMat(nullptr);
    EXPECT_EQ(black.rows, 50);
    EXPECT_EQ(black.cols, 50);
    EXPECT_EQ(black.type(), CV_8UC3);
    // countNonZero accepts one channel only, so the three channels are first viewed as one.
    EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
    std::vector<uint8_t> empty;
    EXPECT_TRUE(SimpleLPR_API::ConvertByteArrayToMat(&empty).empty());
    std::vector<uint8_t> junk(1000, 0x5a);
    EXPECT_TRUE(SimpleLPR_API::ConvertByteArrayToMat(&junk).empty());
    for (const char* ext : {".png", ".bmp", ".jpg"}) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(ext, Bgr(37, 21), bytes));
        cv::Mat g = SimpleLPR_API::ConvertByteArrayToMat(&bytes);
        // Encoded colour images come back grey. Only type and size are compared, because JPEG does
        // not keep exact pixels.
        EXPECT_EQ(g.type(), CV_8UC1) << ext;
        EXPECT_EQ(g.cols, 37);
        EXPECT_EQ(g.rows, 21);
        bytes.resize(bytes.size() / 3);  // cut short
        // Whether a cut file gives a partial or an empty image is left open; it only must not
        // throw.
        EXPECT_NO_THROW(SimpleLPR_API::ConvertByteArrayToMat(&bytes));
    }
}

TEST(SimpleLPRStatic, EngineNamesWithAPathAreRefused) {
    EXPECT_FALSE(SimpleLPR_API::SetEngineLibraryName("/tmp/evil.so"));
    EXPECT_FALSE(SimpleLPR_API::SetEngineLibraryName("../evil.so"));
    // A refused name must leave the earlier choice in place, so the path still ends in the default
    // library name.
    EXPECT_EQ(SimpleLPR_API::EngineLibraryPath(), platform::JoinPath(platform::CoreLibraryFolder(), SIMPLELPR_ENGINE_LIBRARY));
}

TEST_F(WrapperTest, SetupFailureLeavesEveryReadingEmpty) {
    Script().setupFails = true;
    Script().setupError = "model file not found: /nowhere/rec.onnx";
    EXPECT_FALSE(api.initialize(0.9f));
    EXPECT_TRUE(api.IsError());
    EXPECT_STREQ(api.GetLastError(), "model file not found: /nowhere/rec.onnx");
    EXPECT_FALSE(api.AnalyzeFromMat(Bgr()));
    EXPECT_FALSE(api.AnalyzeFromMatNoise(Bgr(), true));
    EXPECT_FALSE(api.AnalyzeFromMat2(Bgr()));
    EXPECT_EQ(api.GetResult(), nullptr);
    EXPECT_EQ(api.GetResult2(), nullptr);
    cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(3));
    EXPECT_EQ(api.Analyze(grey), nullptr);
    // Shows that the calls above stopped in the wrapper and never reached the engine.
    EXPECT_TRUE(Script().analyzeCalls.empty());
    // A later start-up succeeds.
    Script().setupFails = false;
    // The same object is started again, so a failed start must leave it reusable and a good one
    // must clear the old error.
    Start();
    EXPECT_FALSE(api.IsError());
    EXPECT_STREQ(api.GetInfo(), "Scripted plate engine");
}

TEST_F(WrapperTest, MissingEngineLibraryIsNamed) {
    // A bare file name is accepted even if no such library exists; the failure appears only in
    // initialize.
    ASSERT_TRUE(SimpleLPR_API::SetEngineLibraryName("libNoSuchEngine.so"));
    EXPECT_FALSE(api.initialize(0.9f));
    EXPECT_NE(std::string(api.GetLastError()).find("libNoSuchEngine.so"), std::string::npos) << api.GetLastError();
}

TEST_F(WrapperTest, FailedProcessorGivesUpTheEngine) {
    Script().createProcessorFailures = 1;
    EXPECT_FALSE(api.initialize(0.9f));
    EXPECT_TRUE(api.IsError());
    // Checked before TearDown calls release, so initialize itself must give back the engine it had
    // already created.
    EXPECT_EQ(Script().live, 0);
}

TEST_F(WrapperTest, SetupRecord) {
    // Set before Start because the country weights are handed over during start-up.
    api.isPhilipinCountryCode = true;
    Start();
    EXPECT_EQ(Script().cudaDeviceId, -1);
    // count is used because operator[] would insert a missing country. For the Philippines below
    // that does no harm: an inserted weight would be 0, not 1.
    EXPECT_EQ(Script().weights.count(L"Vietnam"), 1u);
    EXPECT_EQ(Script().weights[L"Philippines"], 1.f);
    EXPECT_EQ(Script().realizeCalls, 1);
    EXPECT_NEAR(Script().contrastFactor, 0.917857f, 1e-6);
    EXPECT_EQ(Script().regionDetection, 1);
    EXPECT_EQ(Script().live, 2) << "engine and processor 1";
    // A repeated start-up gives up the first engine.
    Start();
    // No release was called in between; had the first engine and processor been kept, the count
    // would be 4.
    EXPECT_EQ(Script().live, 2);
}

TEST_F(WrapperTest, GetResultRules) {
    struct Case {
        const char* name;
        bool ph, vn;
        std::vector<S::Candidate> cands;
        // No array and an array of blank places are different outcomes: confidences of 0.4 or less
        // give the first, a confident but empty text the second.
        bool none;                  // no array expected
        int place;                  // the place checked
        const char* text;
        const char* country;
        float conf;
    };
    // The VN rows vary one condition at a time. "51A-1234" at 0.9 drops to 0.5 when an element
    // value is 3 or 0, and stays at 0.9 with 6 and 20. At 0.79, with five digits or without the VN
    // flag, the same low values change nothing. In the PH rows "ABC 1234" scores 20 and turns into
    // VN, while "AB-1" scores 0 and stays PH.
    const std::vector<Case> cases = {
        {"PH text scoring 20 becomes VN", true, false, {Cand(L"ABC 1234", 0.9f, {}, L"PH")}, false, 0, "ABC 1234", "VN", 0.9f},
        {"short PH text stays PH", true, false, {Cand(L"AB-1", 0.9f, {}, L"PH")}, false, 0, "AB-1", "PH", 0.9f},
        {"PH rule needs the PH flag", false, false, {Cand(L"ABC 1234", 0.9f, {}, L"PH")}, false, 0, "ABC 1234", "PH", 0.9f},
        {"VN four digits at the edge", false, true, {Cand(L"51A-1234", 0.9f, {}, L"VN", {3, 20, 30})}, false, 0, "51A-1234", "VN", 0.5f},
        {"VN four digits below 0.8 kept", false, true, {Cand(L"51A-1234", 0.79f, {}, L"VN", {3, 20, 30})}, false, 0, "51A-1234", "VN", 0.79f},
        {"VN five digits not examined", false, true, {Cand(L"51A-123.45", 0.9f, {}, L"VN", {3, 0})}, false, 0, "51A-123.45", "VN", 0.9f},
        {"VN unplaced element", false, true, {Cand(L"51A-1234", 0.9f, {}, L"VN", {30, 40, 0, 50})}, false, 0, "51A-1234", "VN", 0.5f},
        {"VN rule needs the VN flag", false, false, {Cand(L"51A-1234", 0.9f, {}, L"VN", {3})}, false, 0, "51A-1234", "VN", 0.9f},
        {"VN well placed", false, true, {Cand(L"51A-1234", 0.9f, {}, L"VN", {6, 20})}, false, 0, "51A-1234", "VN", 0.9f},
        {"empty ISO", false, false, {Cand(L"XYZ 99", 0.7f, {}, L"")}, false, 0, "XYZ 99", "", 0.7f},
        {"none above 0.4", false, false, {Cand(L"A", 0.4f), Cand(L"B", 0.1f)}, true, 0, "", "", 0},
        {"only an empty text: six empty places", false, false, {Cand(L"", 0.9f)}, false, 0, "", "", 0},
        {"place i is candidate i", false, false, {Cand(L"A", 0.3f), Cand(L"51F-123.45", 0.95f)}, false, 1, "51F-123.45", "VN", 0.95f},
        {"non-ASCII text is UTF-8", false, false, {Cand(L"\u54c1\u5ddd 500", 0.9f, {}, L"JP")}, false, 0, "\xe5\x93\x81\xe5\xb7\x9d 500", "JP", 0.9f},
        {"over-long texts are cut", false, false, {Cand(std::wstring(100, L'A').c_str(), 0.9f, {}, L"TOOLONG")}, false, 0,
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "TOOL", 0.9f},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags change between cases without a new start, so the wrapper has to read them for
        // each result.
        api.isPhilipinCountryCode = c.ph;
        api.isVietnamCountryCode = c.vn;
        Readings r = Read(c.cands);
        if (c.none) {
            EXPECT_EQ(r, nullptr);
            // There is no array to index in this case.
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r[c.place].licensePlate, c.text);
        EXPECT_STREQ(r[c.place].countryCode, c.country);
        EXPECT_FLOAT_EQ(r[c.place].confidence, c.conf);
        // The readings are still held here, so they must not keep engine objects alive.
        EXPECT_EQ(Script().live, 2) << "every list, candidate and match released";
    }
}

TEST_F(WrapperTest, SevenCandidatesFirstWeak) {
    Start();
    std::vector<S::Candidate> cands{Cand(L"WEAK", 0.3f)};
    // Each x value carries the candidate's number, which shows below which candidate landed in
    // which place.
    for (int i = 1; i < 7; ++i) cands.push_back(Cand(L"51F-123.45", 0.9f, {i * 10, 5, 40, 10}));
    Readings r = Read(cands);
    ASSERT_NE(r, nullptr);
    // The weak candidate leaves its place blank rather than being dropped, so the later ones do
    // not move up.
    EXPECT_EQ(r[0].confidence, 0.f);
    EXPECT_STREQ(r[0].licensePlate, "");
    for (int i = 1; i < 6; ++i) EXPECT_EQ(r[i].x, i * 10);
    for (auto& req : Script().candidateRequests) EXPECT_LT(req.second, 6u) << "candidate 6 never looked at";
    // Six requests for six places: each candidate is fetched once.
    EXPECT_EQ(Script().candidateRequests.size(), 6u);
    for (auto& m : Script().matchRequests) EXPECT_EQ(m.second, 0u) << "only match 0";
}

TEST_F(WrapperTest, GetResultTwiceAndWaitingLists) {
    Start();
    Push({Cand(L"51F-123.45", 0.9f)});
    ASSERT_TRUE(api.AnalyzeFromMat(Bgr()));
    Readings first = api.GetResult();
    EXPECT_NE(first, nullptr);
    // A list is handed out once; fetching it empties the wrapper until the next analysis.
    EXPECT_EQ(api.GetResult(), nullptr);
    // No candidate: false, the empty list waits until the next analysis.
    Push({});
    EXPECT_FALSE(api.AnalyzeFromMat(Bgr()));
    // Engine, processor 1 and the empty list that is still waiting.
    EXPECT_EQ(Script().live, 3);
    Push({Cand(L"51F-123.45", 0.9f)});
    EXPECT_TRUE(api.AnalyzeFromMat(Bgr()));
    EXPECT_EQ(Script().live, 3) << "the waiting list was released";
    // The engine gives no list / throws.
    S::Analysis null;
    null.returnNull = true;
    S::Analysis thrown;
    thrown.throwError = true;
    Script().script.push_back(null);
    Script().script.push_back(thrown);
    EXPECT_FALSE(api.AnalyzeFromMat(Bgr()));
    EXPECT_EQ(api.GetResult(), nullptr);
    // The exception passes through the wrapper to the caller, and the next call must still find it
    // usable.
    EXPECT_THROW(api.AnalyzeFromMat(Bgr()), std::runtime_error);
    Push({Cand(L"51F-123.45", 0.9f)});
    EXPECT_TRUE(api.AnalyzeFromMat(Bgr())) << "the wrapper still works after a failure";
}

TEST_F(WrapperTest, BoxesScaledByConvertOriginal) {
    Start();
    ConvertOriginal conv{1920, 1080, 1400, 788};
    Readings r = Read({Cand(L"51F-123.45", 0.9f, {100, 50, 80, 20})}, &conv);
    ASSERT_NE(r, nullptr);
    // With the ratio 1.37056 the box becomes 137.06, 68.5, 109.6 and 27.4. The fractions are cut
    // off, not rounded, which the width of 109 shows.
    EXPECT_EQ(r[0].x, 137);
    EXPECT_EQ(r[0].y, 68);
    EXPECT_EQ(r[0].width, 109);
    EXPECT_EQ(r[0].height, 27);
    // Without a conversion the engine's own coordinates come back.
    r = Read({Cand(L"51F-123.45", 0.9f, {100, 50, 80, 20})});
    EXPECT_EQ(r[0].x, 100);
    EXPECT_EQ(r[0].width, 80);
}

TEST_F(WrapperTest, GreyImagesGivenToTheEngine) {
    Start();
    cv::Mat img = Bgr(96, 40);
    for (bool balance : {false, true}) {
        // Cleared in each round so that entry 0 belongs to this call.
        Script().analyzeCalls.clear();
        api.AnalyzeFromMatNoise(img, balance);
        ASSERT_EQ(Script().analyzeCalls.size(), 1u);
        const auto& call = Script().analyzeCalls[0];
        cv::Mat expected;
        if (balance) {
            // Repeats the balancing the engine's image must have gone through: contrast equalised
            // on the lightness channel only, then back to BGR and to grey. The clip limit and tile
            // size must match the wrapper's.
            cv::Mat lab, bgr;
            cv::cvtColor(img, lab, cv::COLOR_BGR2Lab);
            std::vector<cv::Mat> p;
            cv::split(lab, p);
            cv::createCLAHE(5.0, cv::Size(8, 8))->apply(p[0], p[0]);
            cv::merge(p, lab);
            cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
            cv::cvtColor(bgr, expected, cv::COLOR_BGR2GRAY);
        } else {
            cv::cvtColor(img, expected, cv::COLOR_BGR2GRAY);
        }
        EXPECT_EQ(call.width, 96u);
        EXPECT_EQ(call.height, 40u);
        EXPECT_EQ(call.processor, 1);
        // Only the mean brightness is compared, so a small tolerance is enough.
        EXPECT_NEAR(call.mean, cv::mean(expected)[0], 1e-6) << "balance " << balance;
    }
    EXPECT_FALSE(api.AnalyzeFromMat(cv::Mat())) << "an empty image is not analysed";
    EXPECT_EQ(Script().analyzeCalls.size(), 1u);
}

TEST_F(WrapperTest, SecondProcessor) {
    Script().createProcessorFailures = 0;
    Start();
    EXPECT_EQ(Script().createProcessorCalls, 1);
    // Set after Start, so it hits the second processor, which is created only at the first
    // AnalyzeFromMat2.
    Script().createProcessorFailures = 1;
    EXPECT_FALSE(api.AnalyzeFromMat2(Bgr())) << "creation failed";
    std::vector<S::Candidate> cands;
    // Sixteen candidates are offered, but only the first 14 are asked for and returned.
    for (int i = 0; i < 16; ++i) cands.push_back(Cand(L"ABC 1234", 0.9f, {i, 1, 2, 3}, L"PH"));
    Push(cands);
    // In GetResult this flag would turn "ABC 1234" from PH into VN; here the country must stay PH.
    api.isPhilipinCountryCode = true;
    ASSERT_TRUE(api.AnalyzeFromMat2(Bgr())) << "retried";
    // One creation at start-up, one that failed and one retry.
    EXPECT_EQ(Script().createProcessorCalls, 3);
    EXPECT_EQ(Script().analyzeCalls.back().processor, 2);
    SimpleLPR_API::Readings2 r = api.GetResult2();
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(r[i].x, i);
        EXPECT_STREQ(r[i].countryCode, "PH") << "no country rule on processor 2";
    }
    EXPECT_EQ(Script().candidateRequests.size(), 14u);
    EXPECT_EQ(api.GetResult2(), nullptr);
    Push({});
    EXPECT_FALSE(api.AnalyzeFromMat2(Bgr()));
    EXPECT_EQ(Script().createProcessorCalls, 3) << "processor 2 kept";
}

TEST_F(WrapperTest, AnalyzeStillImage) {
    Start();
    // Leaves a list waiting in the wrapper, which the still image analysis below must not consume
    // or replace.
    Push({Cand(L"WAITING", 0.9f)});
    ASSERT_TRUE(api.AnalyzeFromMat(Bgr()));
    // The limit for still images is lower than the 0.4 of GetResult: 0.3 is kept, while 0.25
    // leaves place 1 blank.
    std::vector<S::Candidate> cands{Cand(L"LOW", 0.3f, {1, 2, 3, 4}, L""), Cand(L"TOO LOW", 0.25f)};
    for (int i = 0; i < 10; ++i) cands.push_back(Cand(L"51F-1234", 0.9f, {i, 0, 1, 1}));
    Push(cands);
    api.isVietnamCountryCode = true;
    cv::Mat grey(30, 70, CV_8UC1, cv::Scalar(9));
    SimpleLPR_API::AnalyzeReadings r = api.Analyze(grey);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r[0].licensePlate, "LOW");
    EXPECT_FLOAT_EQ(r[0].confidence, 0.3f);
    EXPECT_EQ(r[0].width, 3);
    EXPECT_EQ(r[1].confidence, 0.f);
    EXPECT_FLOAT_EQ(r[2].confidence, 0.9f) << "no VN rule";
    // One byte per pixel, so a row of 70 pixels takes 70 bytes.
    EXPECT_EQ(Script().analyzeCalls.back().step, 70u);
    Readings w = api.GetResult();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w[0].licensePlate, "WAITING") << "Analyze leaves the waiting list alone";
    // Nothing found, no list, an empty image, the 50 x 50 three-channel image of a missing array.
    Push({});
    EXPECT_EQ(api.Analyze(grey), nullptr);
    S::Analysis null;
    null.returnNull = true;
    Script().script.push_back(null);
    EXPECT_EQ(api.Analyze(grey), nullptr);
    EXPECT_EQ(api.Analyze(cv::Mat()), nullptr);
    EXPECT_EQ(api.Analyze(SimpleLPR_API::ConvertByteArrayToMat(nullptr)), nullptr);
    EXPECT_EQ(Script().analyzeCalls.back().width, 50u);
    // Three channels of 50 pixels make 150 bytes, so the image reached the engine without being
    // turned grey.
    EXPECT_EQ(Script().analyzeCalls.back().step, 150u);
    // Still image lists must be released within Analyze itself, since no later call fetches them.
    EXPECT_EQ(Script().live, 2);
}

TEST_F(WrapperTest, WorkerAndStillImagesNeverShareProcessorOne) {
    Start();
    // Written by this thread and read by the worker, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        // Fetches after each analysis, so no list is left waiting when the loop ends.
        while (!stop) {
            api.AnalyzeFromMat(Bgr(32, 16));
            api.GetResult();
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&] {
            cv::Mat grey(16, 32, CV_8UC1, cv::Scalar(1));
            for (int i = 0; i < 20; ++i) api.Analyze(grey);
        });
    // The clients finish first and only then is the worker stopped, which keeps it analysing
    // during all 160 still images.
    for (auto& c : clients) c.join();
    stop = true;
    // The counters are read only after the join, when no thread can still hold an engine object.
    worker.join();
    EXPECT_EQ(Script().overlaps, 0);
    EXPECT_EQ(Script().live, 2);
}
