// The learned enlarger of small plates: the converted net enlarges a generated plate sharper than
// interpolation and in register with it, crops sampled from its enlargement land where the
// interpolated ones do, and the reader runs without it when its file is missing or broken.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "PlateEngine.h"
#include "PlateReader.h"
#include "PlateSynth.h"
#include "Upscaler.h"
#include "alpr/SimpleLPR_API.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";
const std::string kUpscaler = kModels + "/" + plate_engine::kUpscalerFile;

const plate_engine::Upscaler* Loaded() {
    static plate_engine::Upscaler* up = [] {
        auto* u = new plate_engine::Upscaler;
        std::string err;
        if (!fs::exists(kUpscaler) || !u->load(kModels, 1, err)) {
            delete u;
            return static_cast<plate_engine::Upscaler*>(nullptr);
        }
        return u;
    }();
    return up;
}

// The models the reader needs, linked into dir, and the optional ones but `leaveOut` (null: all
// but the enlarger).
void LinkNeededModels(const TempDir& dir, const char* leaveOut = plate_engine::kUpscalerFile) {
    for (const char* f : {"ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt", "ch_PP-OCRv4_det_infer.onnx"})
        fs::create_symlink(kModels + "/" + f, dir.file(f));
    for (const char* f : {plate_engine::kUpscalerFile, plate_engine::kLineRecogniserFile, plate_engine::kLineRecogniserKeys})
        if (std::string(f) != leaveOut && fs::exists(kModels + "/" + f)) fs::create_symlink(kModels + "/" + f, dir.file(f));
}

cv::Mat Grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// A generated plate, and the same plate four times smaller (each small pixel the mean of a 4 x 4
// block, so small pixel i sits at large pixel 4 i + 1.5).
struct PlatePair {
    cv::Mat large, small;
};

PlatePair GeneratedPlate(uint32_t seed, const char* iso, plate_synth::Layout layout, int width) {
    plate_synth::Generator gen(seed);
    PlatePair p;
    cv::Mat g = Grey(gen.drawPlate(gen.randomPlate(iso, layout), width));
    p.large = g(cv::Rect(0, 0, g.cols / 4 * 4, g.rows / 4 * 4)).clone();
    cv::resize(p.large, p.small, cv::Size(p.large.cols / 4, p.large.rows / 4), 0, 0, cv::INTER_AREA);
    return p;
}

// Mean absolute difference of a and b, b shifted by (dx, dy), over the inner part (away from the
// borders that any enlargement guesses).
double MeanDiff(const cv::Mat& a, const cv::Mat& b, int dx = 0, int dy = 0) {
    const int m = 8;
    const cv::Rect ra(m, m, a.cols - 2 * m, a.rows - 2 * m);
    const cv::Rect rb = ra + cv::Point(dx, dy);
    cv::Mat d;
    cv::absdiff(a(ra), b(rb), d);
    return cv::mean(d)[0];
}

// Reads generated small plates in small pictures with both readers: `with` reads at least as many,
// and each of its right readings lies on the plate.
void ExpectReadAtLeastAsOften(const plate_engine::PlateReader& with, const plate_engine::PlateReader& without) {
    struct Case {
        const char* iso;
        plate_synth::Layout layout;
        int width;
        float blur;
    };
    const Case cases[] = {{"VN", plate_synth::Layout::OneLine, 48, 0.6f}, {"VN", plate_synth::Layout::OneLine, 42, 0.5f},
                          {"VN", plate_synth::Layout::TwoLine, 36, 0.5f}, {"PH", plate_synth::Layout::OneLine, 44, 0.5f}};
    plate_synth::Generator gen(31);
    int totalWith = 0, totalWithout = 0;
    for (const Case& c : cases) {
        int readWith = 0, readWithout = 0;
        for (int i = 0; i < 8; ++i) {
            plate_synth::PlateSpec spec = gen.randomPlate(c.iso, c.layout);
            cv::Mat plate = Grey(gen.drawPlate(spec, c.width * 3)), small;
            cv::resize(plate, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
            cv::GaussianBlur(small, small, cv::Size(), c.blur);
            cv::Mat picture(360, 480, CV_8UC1, cv::Scalar(110));
            const cv::Rect where(200 + 7 * i, 200 - 5 * i, small.cols, small.rows);
            small.copyTo(picture(where));
            auto a = with.read(picture, {});
            auto b = without.read(picture, {});
            readWith += !a.empty() && a[0].read.text == spec.text;
            readWithout += !b.empty() && b[0].read.text == spec.text;
            for (auto& r : a)
                if (r.read.text == spec.text) EXPECT_GT((r.box & where).area(), 0) << "read off the plate";
        }
        EXPECT_GE(readWith, readWithout - 1) << c.iso << " " << c.width << " px";
        totalWith += readWith;
        totalWithout += readWithout;
    }
    EXPECT_GE(totalWith, totalWithout);
}

}  // namespace

// The net's strokes are nearer the plate as drawn than cubic interpolation's, and a shift of one
// pixel either way makes them worse: the enlargement keeps the picture's pixel centres.
TEST(Upscaler, EnlargesAPlateSharperThanInterpolationAndInRegister) {
    const plate_engine::Upscaler* up = Loaded();
    if (!up) GTEST_SKIP() << kUpscaler << " is not built (run scripts/setup)";
    ASSERT_EQ(up->scale(), 4);
    struct Case {
        const char* iso;
        plate_synth::Layout layout;
        int width;
    };
    const Case cases[] = {{"VN", plate_synth::Layout::OneLine, 240}, {"VN", plate_synth::Layout::TwoLine, 160},
                          {"PH", plate_synth::Layout::OneLine, 200}};
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.iso) + " " + std::to_string(c.width));
        const PlatePair p = GeneratedPlate(seed++, c.iso, c.layout, c.width);
        const cv::Mat e = up->enlarge(p.small);
        ASSERT_EQ(e.size(), p.large.size());
        ASSERT_EQ(e.type(), CV_8UC1);
        // Cubic interpolation with the same pixel centres.
        cv::Mat cubic;
        cv::resize(p.small, cubic, p.large.size(), 0, 0, cv::INTER_CUBIC);
        const double net = MeanDiff(p.large, e), interpolated = MeanDiff(p.large, cubic);
        EXPECT_LT(net, 0.95 * interpolated) << "net " << net << ", cubic " << interpolated;
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
            EXPECT_GT(MeanDiff(p.large, e, dx, dy), net) << "shifted by " << dx << "," << dy;
    }
}

// A line's crop sampled from the enlargement of its area, level, turned and sheared, shows what the
// same crop of the plate as drawn shows, closer than the interpolated crop does.
TEST(Upscaler, CropsFromTheEnlargementLandWhereTheLineIs) {
    const plate_engine::Upscaler* up = Loaded();
    if (!up) GTEST_SKIP() << kUpscaler << " is not built (run scripts/setup)";
    const PlatePair p = GeneratedPlate(7, "VN", plate_synth::Layout::OneLine, 320);
    // Put the small plate in a larger grey picture so that the crops' areas stay inside it.
    cv::Mat small(p.small.rows + 40, p.small.cols + 40, CV_8UC1, cv::Scalar(90));
    p.small.copyTo(small(cv::Rect(20, 20, p.small.cols, p.small.rows)));
    cv::Mat large(small.rows * 4, small.cols * 4, CV_8UC1, cv::Scalar(90));
    p.large.copyTo(large(cv::Rect(80, 80, p.large.cols, p.large.rows)));
    struct Case {
        const char* name;
        float angleDeg;
        bool sheared;
    };
    const Case cases[] = {{"level", 0.f, false}, {"turned 8 degrees", 8.f, false}, {"sheared 8 degrees", 8.f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float a = c.angleDeg * static_cast<float>(CV_PI / 180.0), ca = std::cos(a), sa = std::sin(a);
        const float k = 3.f;  // crop pixels per small pixel
        const cv::Size size(static_cast<int>(p.small.cols * k * 0.8f), static_cast<int>(p.small.rows * k * 0.8f));
        const cv::Point2f o(22.f + 0.1f * p.small.cols, 22.f + 0.1f * p.small.rows);
        const cv::Matx23f toSmall = c.sheared ? cv::Matx23f(ca / k, 0.f, o.x, sa / k, 1.f / k, o.y)
                                              : cv::Matx23f(ca / k, -sa / k, o.x, sa / k, ca / k, o.y);
        // The same crop of the large picture: small point q is large point 4 q + 1.5.
        cv::Matx23f toLarge = toSmall * 4.f;
        toLarge(0, 2) += 1.5f;
        toLarge(1, 2) += 1.5f;
        cv::Mat truth, interpolated, fromNet;
        cv::warpAffine(large, truth, toLarge, size, cv::INTER_AREA | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::warpAffine(small, interpolated, toSmall, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::Matx23f toEnlarged = toSmall;
        const cv::Mat e = up->enlargeUnder(small, toEnlarged, size);
        ASSERT_FALSE(e.empty());
        EXPECT_LT(e.total(), small.total() * 16) << "only the crop's area is enlarged";
        cv::warpAffine(e, fromNet, toEnlarged, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        const double net = MeanDiff(truth, fromNet), cubic = MeanDiff(truth, interpolated);
        EXPECT_LT(net, cubic) << "net " << net << ", cubic " << cubic;
        for (auto [dx, dy] : {std::pair{2, 0}, {-2, 0}, {0, 2}, {0, -2}})
            EXPECT_GT(MeanDiff(truth, fromNet, dx, dy), net) << "shifted by " << dx << "," << dy;
    }
}

// Without an optional model's file (the enlarger, the recogniser of plate lines), with a file that
// is no model, or with a net of another shape, the reader loads, says in one line which file it
// left out and why, and still reads plates.
TEST(PlateReaderOptionalModels, MissingOrBrokenModelIsLeftOut) {
    struct Case {
        const char* file;
        const char* name;
        const char* content;    // null: no file
        const char* linkTo;     // or a link to this model of the folder
        const char* noticeStart;
    };
    const char* up = plate_engine::kUpscalerFile;
    const char* lines = plate_engine::kLineRecogniserFile;
    const Case cases[] = {{up, "missing", nullptr, nullptr, "model file not found: "},
                          {up, "not a model", "not a model", nullptr, "cannot load model "},
                          {up, "another net", nullptr, "ch_PP-OCRv4_det_infer.onnx", "model "},
                          {lines, "missing", nullptr, nullptr, "model file not found: "},
                          {lines, "not a model", "not a model", nullptr, "cannot load model "},
                          {lines, "another net", nullptr, "ch_PP-OCRv4_det_infer.onnx", "model "},
                          {lines, "the general recogniser", nullptr, "ch_PP-OCRv4_rec_infer.onnx", "model "}};
    plate_synth::Generator gen(12);
    const plate_synth::PlateSpec spec = gen.randomPlate("VN", plate_synth::Layout::OneLine);
    const cv::Mat plate = Grey(gen.drawPlate(spec, 220));
    cv::Mat picture(360, 480, CV_8UC1, cv::Scalar(100));
    plate.copyTo(picture(cv::Rect(120, 150, plate.cols, plate.rows)));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.name);
        if (!fs::exists(kModels + "/" + (c.file == up ? lines : up))) GTEST_SKIP() << "the other optional model is not built";
        TempDir dir;
        LinkNeededModels(dir, c.file);
        const std::string file = dir.file(c.file);
        if (c.content) std::ofstream(file) << c.content;
        if (c.linkTo) fs::create_symlink(kModels + "/" + c.linkTo, file);
        plate_engine::PlateReader reader;
        std::string err;
        ASSERT_TRUE(reader.load(dir.path(), 1, err)) << err;
        EXPECT_EQ(reader.enlarges(), c.file != up);
        EXPECT_EQ(reader.readsPlateLines(), c.file != lines);
        const std::vector<std::string> notices = reader.notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].rfind(std::string(c.noticeStart) + file, 0), 0u) << notices[0];
        auto res = reader.read(picture, {});
        ASSERT_FALSE(res.empty());
        EXPECT_EQ(res[0].read.text, spec.text);
    }
}

// The engine library says in one line of its standard error that it left the enlarger out, and starts.
TEST(PlateReaderEnlarger, EngineStartsWithoutItAndSaysSo) {
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.open(platform::JoinPath(platform::CoreLibraryFolder(), SIMPLELPR_ENGINE_LIBRARY)));
    auto setup = lib.function<SimpleLPR3_Native::SetupFunction>(SIMPLELPR_SETUP_EXPORT);
    ASSERT_NE(setup, nullptr);
    TempDir dir;
    LinkNeededModels(dir);
    SimpleLPR3_Native::SIMPLELPR_Engine_Setup_Parms parms;
    parms.modelFolder = dir.path().c_str();
    testing::internal::CaptureStderr();
    SimpleLPR3_Native::ISimpleLPR* engine = setup(&parms);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_NE(engine, nullptr);
    engine->release();
    EXPECT_EQ(said, "plate engine: model file not found: " + dir.file(plate_engine::kUpscalerFile) +
                        "; small plates are enlarged by interpolation alone\n");
}

// Small plates in small pictures (one-line plates 42 to 48 px wide, two-line ones 36 px), whose
// lines are low enough to be read by each optional model (the enlarger, the recogniser of plate
// lines): read with all of them at least as often as without the one, and their readings lie on
// the plate.
TEST(PlateReaderOptionalModels, SmallPlatesInSmallPictures) {
    if (!Loaded()) GTEST_SKIP() << kUpscaler << " is not built (run scripts/setup)";
    plate_engine::PlateReader with;
    std::string err;
    ASSERT_TRUE(with.load(kModels, 1, err)) << err;
    ASSERT_TRUE(with.enlarges());
    ASSERT_TRUE(with.readsPlateLines());
    for (const char* leftOut : {plate_engine::kUpscalerFile, plate_engine::kLineRecogniserFile}) {
        SCOPED_TRACE(std::string("without ") + leftOut);
        plate_engine::PlateReader without;
        TempDir dir;
        LinkNeededModels(dir, leftOut);
        ASSERT_TRUE(without.load(dir.path(), 1, err)) << err;
        ExpectReadAtLeastAsOften(with, without);
    }
}

#endif
