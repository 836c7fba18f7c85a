// The recogniser fused at build time computes what the packaged model computes, the 8-bit one
// reads what it reads, and the reader falls back to the packaged model when neither can be used.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "PlateReader.h"
#include "PlateSynth.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// kPackaged is used without a check, while the tests look for kFused and kInt8 on disk first and
// skip, or expect another model, when the file is absent.
const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";
const std::string kPackaged = kModels + "/ch_PP-OCRv4_rec_infer.onnx";
const std::string kFused = kModels + "/ch_PP-OCRv4_rec_infer.fused.onnx";
const std::string kInt8 = kModels + "/ch_PP-OCRv4_rec_infer.int8.onnx";

// The environment is built on first use and, being static, outlives the sessions that the tests
// create from it.
Ort::Env& Env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "fused_model_test");
    return env;
}

// Runs a model file directly through ONNX Runtime, without PlateReader, so that raw outputs can be
// compared number by number. It uses input 0 and output 0 of the model.
class Net {
public:
    explicit Net(const std::string& file) {
        Ort::SessionOptions o;
        o.SetIntraOpNumThreads(1);
        o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session_ = std::make_unique<Ort::Session>(Env(), file.c_str(), o);
        Ort::AllocatorWithDefaultOptions a;
        // The returned name is an owning pointer that frees its buffer at the end of the
        // statement, so the text is copied into a string member that run() can use later.
        in_ = session_->GetInputNameAllocated(0, a).get();
        out_ = session_->GetOutputNameAllocated(0, a).get();
    }
    // Class probabilities per step for a 1 x 3 x 48 x width input.
    std::vector<float> run(std::vector<float>& input, int width, int64_t& classes) {
        const int64_t shape[4] = {1, 3, 48, width};
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The tensor wraps the caller's buffer without copying it, so input must stay alive and
        // unchanged until Run returns. It must hold 3 * 48 * width floats, for example 28800 at
        // width 200.
        Ort::Value v = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
        const char* ins[] = {in_.c_str()};
        const char* outs[] = {out_.c_str()};
        auto r = session_->Run(Ort::RunOptions{nullptr}, ins, &v, 1, outs, 1);
        const auto dims = r[0].GetTensorTypeAndShapeInfo().GetShape();
        // The last dimension is the number of classes; the flat result holds one block of that
        // many values per step, which is how callers index it.
        classes = dims.back();
        const float* p = r[0].GetTensorData<float>();
        // The values are copied out because r owns the tensor memory and releases it on return.
        return std::vector<float>(p, p + r[0].GetTensorTypeAndShapeInfo().GetElementCount());
    }

private:
    std::unique_ptr<Ort::Session> session_;
    std::string in_, out_;
};

// A rendered plate line as the recogniser sees it: grey, 48 pixels high, scaled to -1..1.
std::vector<float> PlateInput(int& width) {
    plate_synth::Generator gen(5);
    const auto spec = gen.randomPlate("VN", plate_synth::Layout::OneLine);
    cv::Mat bgr = gen.drawPlate(spec, 240), grey, line;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // Integer arithmetic from left to right: scale the width to a height of 48, round down to a
    // multiple of 8, and keep at least 16. A 240 x 50 image gives 11520 / 50 = 230, then 28 * 8 =
    // 224.
    width = std::max(16, grey.cols * 48 / grey.rows / 8 * 8);
    cv::resize(grey, line, cv::Size(width, 48), 0, 0, cv::INTER_AREA);
    return plate_engine::RecogniserInput(line);
}

}  // namespace

TEST(FusedRecogniser, ComputesWhatThePackagedModelComputes) {
    if (!fs::is_regular_file(kFused)) GTEST_SKIP() << "this build has no fused recogniser (no Python onnx module)";
    Net packaged(kPackaged), fused(kFused);
    // The fixed seed makes the noise repeatable. The cases draw from one generator in turn, so
    // inserting or resizing a noise case changes the input of those after it.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    struct Case {
        const char* name;
        int width;
        bool plate;
    };
    // The 0 for the rendered plate is only a placeholder: PlateInput sets the real width from the
    // image.
    const Case cases[] = {{"narrowest", 16, false}, {"short line", 72, false}, {"plate-sized", 200, false},
                          {"wide", 488, false}, {"rendered plate", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int width = c.width;
        std::vector<float> x;
        if (c.plate) {
            x = PlateInput(width);
        } else {
            x.resize(3 * 48 * static_cast<size_t>(width));
            for (auto& v : x) v = u(rng);
        }
        int64_t classesA = 0, classesB = 0;
        const auto a = packaged.run(x, width, classesA);
        const auto b = fused.run(x, width, classesB);
        // These two must stop the test on failure, because the loops below index b with the size
        // and class count of a.
        ASSERT_EQ(classesA, classesB);
        ASSERT_EQ(a.size(), b.size());
        float worst = 0;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LT(worst, 1e-4f);
        // The decoded classes, step by step, are the same.
        for (size_t t = 0; t * classesA < a.size(); ++t) {
            const auto* pa = a.data() + t * classesA;
            const auto* pb = b.data() + t * classesA;
            const auto ka = std::max_element(pa, pa + classesA) - pa, kb = std::max_element(pb, pb + classesA) - pb;
            // Both probabilities come from the packaged model: its own winner against the class
            // the fused model chose. With 0.4312 and 0.4308 the flip is accepted; with 0.43 and
            // 0.42 it fails.
            if (ka != kb) EXPECT_NEAR(pa[ka], pa[kb], 1e-3f) << "step " << t;  // only a near tie may flip
        }
    }
}

// A folder with the packaged recogniser, its dictionary and the text finder only (links), and
// optionally a file in the place of a faster model.
void PackagedOnly(const TempDir& dir, const char* unreadable = nullptr) {
    fs::create_symlink(kPackaged, dir.file("ch_PP-OCRv4_rec_infer.onnx"));
    fs::create_symlink(kModels + "/ppocr_keys_v1.txt", dir.file("ppocr_keys_v1.txt"));
    fs::create_symlink(kModels + "/ch_PP-OCRv4_det_infer.onnx", dir.file("ch_PP-OCRv4_det_infer.onnx"));
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a reader loads the folder.
    if (unreadable) std::ofstream(dir.file(unreadable)) << "not a model";
}

std::string Text(const std::vector<plate_engine::CharHyp>& h) {
    std::string s;
    for (auto& c : h) s += c.best;
    return s;
}

TEST(FusedRecogniser, ReaderPrefersTheFastestModelAndFallsBackToThePackagedOne) {
    if (!fs::is_regular_file(kFused)) GTEST_SKIP() << "this build has no fused recogniser (no Python onnx module)";
    {
        plate_engine::PlateReader r;
        std::string err;
        ASSERT_TRUE(r.load(kModels, 1, err)) << err;
        // The 8-bit model comes first when the build made one, then the fused one.
        EXPECT_EQ(r.modelFile(), fs::is_regular_file(kInt8) ? kInt8 : kFused);
    }
    // Faster files that are no models: the packaged model is used and reads the same.
    for (const char* bad : {"ch_PP-OCRv4_rec_infer.fused.onnx", "ch_PP-OCRv4_rec_infer.int8.onnx"}) {
        SCOPED_TRACE(bad);
        // A new folder for each round, so only one unusable file is present at a time and each
        // fallback is tested separately.
        TempDir dir;
        PackagedOnly(dir, bad);
        plate_engine::PlateReader fallback, preferred;
        std::string err;
        ASSERT_TRUE(fallback.load(dir.path(), 1, err)) << err;
        EXPECT_EQ(fallback.modelFile(), dir.file("ch_PP-OCRv4_rec_infer.onnx"));
        ASSERT_TRUE(preferred.load(kModels, 1, err)) << err;

        plate_synth::Generator gen(9);
        cv::Mat bgr = gen.drawPlate(gen.randomPlate("PH", plate_synth::Layout::OneLine), 300), grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        const std::string a = Text(fallback.readCrop(grey)), b = Text(preferred.readCrop(grey));
        // Without this check, two empty readings would count as equal.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
    }
}

// The 8-bit recogniser reads the lines of rendered plates of every kind as the packaged one does.
TEST(FusedRecogniser, EightBitRecogniserReadsWhatThePackagedOneReads) {
    if (!fs::is_regular_file(kInt8)) GTEST_SKIP() << "this build has no 8-bit recogniser (no Python onnx module)";
    TempDir dir;
    PackagedOnly(dir);
    plate_engine::PlateReader packaged, int8;
    std::string err;
    ASSERT_TRUE(packaged.load(dir.path(), 1, err)) << err;
    ASSERT_TRUE(int8.load(kModels, 1, err)) << err;
    // Had the reader fallen back to another model, the comparison below would say nothing about
    // the 8-bit one.
    ASSERT_EQ(int8.modelFile(), kInt8);
    plate_synth::Generator gen(21);
    int lines = 0, same = 0;
    for (const char* iso : {"VN", "PH", "JP"})
        for (auto layout : {plate_synth::Layout::OneLine, plate_synth::Layout::TwoLine})
            for (int width : {120, 200, 320}) {
                // Japanese plates are drawn with two lines only. VN and PH give 3 + 6 = 9 lines
                // each and JP gives 6, so 24 lines are compared.
                if (std::string(iso) == "JP" && layout == plate_synth::Layout::OneLine) continue;
                cv::Mat bgr = gen.drawPlate(gen.randomPlate(iso, layout), width), grey;
                cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
                cv::GaussianBlur(grey, grey, cv::Size(), 0.8);
                // Each drawn line of the plate as its own crop.
                std::vector<cv::Mat> crops;
                // The halves are views into grey, not copies, so the blur above already applies to
                // them. The lower half takes the extra row of an odd height: 75 rows split into 37
                // and 38.
                if (layout == plate_synth::Layout::OneLine) crops.push_back(grey);
                else crops = {grey(cv::Rect(0, 0, grey.cols, grey.rows / 2)), grey(cv::Rect(0, grey.rows / 2, grey.cols, grey.rows - grey.rows / 2))};
                for (auto& c : crops) {
                    const std::string a = Text(packaged.readCrop(c)), b = Text(int8.readCrop(c));
                    ++lines;
                    same += a == b;
                    if (a != b) std::cout << iso << " " << width << ": packaged " << a << ", 8-bit " << b << "\n";
                }
            }
    // One differing line is tolerated, so at least 23 of the 24 must match.
    EXPECT_GE(same, lines - 1) << same << " of " << lines << " lines read alike";
}

#endif
