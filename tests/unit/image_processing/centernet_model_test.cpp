// The detector model: files it refuses, the whole pass on nets with known outputs, and the real
// converted model against TensorFlow.js's own output and on real photos and video.
#include "CenterNet.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(ZELMOR_TEST_HAVE_ORT)
#include <onnxruntime_cxx_api.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string kOracleDir = ZELMOR_CENTERNET_ORACLE_DIR;
const std::string kOpenCvData = "/usr/share/doc/opencv-doc/examples/data/";

// The environment variable wins over the directory compiled in; when set but empty it counts as
// unset.
std::string real_model_path() {
    const char* bin = std::getenv("ZELMOR_TEST_BIN_DIR");
    return std::string(bin && *bin ? bin : ZELMOR_TEST_BIN_DIR) + "/models/centernet.onnx";
}

// --- files the model refuses ------------------------------------------------------------------

struct BadFileCase {
    std::string name;
    // Called inside the test body, so whatever it writes lives in that test's own TempDir; cases
    // that use a ready-made file ignore the argument.
    std::function<std::string(const TempDir&)> make;   // gives the path to load
    std::string reason;                                // part of the message
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

std::string write_file(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.file("model.onnx");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed to the model.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

class CenterNetBadFile : public ::testing::TestWithParam<BadFileCase> {};

// The message must hold both the path and the case's reason. An exception of a type not derived
// from std::runtime_error is not caught here and fails the test.
TEST_P(CenterNetBadFile, IsRefusedNamingTheFile) {
    TempDir dir;
    const std::string path = GetParam().make(dir);
    try {
        CenterNetModel model(path);
        FAIL() << "loaded " << path;
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
    }
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores. An empty file and plain text are both expected to get past reading and fail at the
// missing input, unlike the absent file.
INSTANTIATE_TEST_SUITE_P(Cases, CenterNetBadFile, ::testing::Values(
    BadFileCase{"missing", [](const TempDir& d) { return d.file("absent.onnx"); }, "cannot read"},
    BadFileCase{"empty", [](const TempDir& d) { return write_file(d, ""); }, "no input \"images\""},
    BadFileCase{"not_a_model", [](const TempDir& d) { return write_file(d, "this is no network\n"); },
                "no input \"images\""},
    // A well-formed header and then nothing: the input is declared but the graph is cut off.
    BadFileCase{"truncated",
                [](const TempDir& d) {
                    std::ifstream in(kOracleDir + "/centernet_oracle.onnx", std::ios::binary);
                    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                    // Half of the file is kept. The case then asks only for the general words of
                    // the message, not for one particular missing part.
                    return write_file(d, bytes.substr(0, bytes.size() / 2));
                },
                "the detector model"},
    BadFileCase{"other_input_name", [](const TempDir&) { return kOracleDir + "/centernet_other_input.onnx"; },
                "no input \"images\""},
    BadFileCase{"no_distance_output", [](const TempDir&) { return kOracleDir + "/centernet_no_wh.onnx"; },
                "no output \"wh\""},
    BadFileCase{"79_heatmaps", [](const TempDir&) { return kOracleDir + "/centernet_79_classes.onnx"; },
                "outputs are not"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

// --- the whole pass on a net with known outputs ---------------------------------------------------

// The oracle net's maps (make_centernet_oracle.py) give, in its 64 x 64 input: a person
// (4, 4)-(20, 36) at 0.9, a car (24, 32)-(56, 48) at 0.6 (its 0.5 double 8 pixels on overlaps
// it by 0.6) and a truck (4, 52)-(12, 60) at 0.2.
struct OracleBox {
    // Corners are in pixels of the case's frame, not of the net's input, and the boxes are listed
    // best score first.
    int cls;
    float x1, y1, x2, y2, score;
};

struct OracleCase {
    std::string name;
    cv::Mat frame;
    float threshold;
    std::vector<OracleBox> expected;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class CenterNetOracle : public ::testing::TestWithParam<OracleCase> {};

// The corners are compared through br(), so a wrong width or height shows up even when the top
// left corner is right. The count is asserted first because the loop indexes both lists.
TEST_P(CenterNetOracle, GivesTheKnownBoxesInFramePixels) {
    CenterNetModel model(kOracleDir + "/centernet_oracle.onnx");
    EXPECT_EQ(model.input_size(), 64);
    const OracleCase& c = GetParam();
    const auto boxes = model.detect(c.frame, c.threshold);
    ASSERT_EQ(boxes.size(), c.expected.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(boxes[i].coco_class, c.expected[i].cls);
        EXPECT_FLOAT_EQ(boxes[i].score, c.expected[i].score);
        EXPECT_NEAR(boxes[i].box.x, c.expected[i].x1, 1e-3);
        EXPECT_NEAR(boxes[i].box.y, c.expected[i].y1, 1e-3);
        EXPECT_NEAR(boxes[i].box.br().x, c.expected[i].x2, 1e-3);
        EXPECT_NEAR(boxes[i].box.br().y, c.expected[i].y2, 1e-3);
    }
}

// The frames differ in shape and channel count while the net's maps stay the same, so only the
// scaling and the threshold change the result. In bgra_frame, 128 x 32, x doubles and y halves:
// the person (4, 4)-(20, 36) becomes (8, 2)-(40, 18), and the threshold of 0.7 drops the car at
// 0.6. In lower_threshold the truck at 0.2 appears, but the car's overlapping double stays
// suppressed.
INSTANTIATE_TEST_SUITE_P(Cases, CenterNetOracle, ::testing::Values(
    // 640 x 480: x times 10, y times 7.5.
    OracleCase{"bgr_frame", cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 200, 30)), 0.3f,
               {{0, 40, 30, 200, 270, 0.9f}, {2, 240, 240, 560, 360, 0.6f}}},
    OracleCase{"lower_threshold", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0)), 0.1f,
               {{0, 40, 30, 200, 270, 0.9f}, {2, 240, 240, 560, 360, 0.6f}, {7, 40, 390, 120, 450, 0.2f}}},
    OracleCase{"grey_frame", cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)), 0.3f,
               {{0, 4, 4, 20, 36, 0.9f}, {2, 24, 32, 56, 48, 0.6f}}},
    OracleCase{"bgra_frame", cv::Mat(32, 128, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 0.7f,
               {{0, 8, 2, 40, 18, 0.9f}}}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

struct BadImageCase {
    std::string name;
    cv::Mat image;
    // Compared as the whole message, unlike the reason of a bad file, which is only searched for.
    std::string message;
};

void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

class CenterNetBadImage : public ::testing::TestWithParam<BadImageCase> {};

// The second detection uses the same model object, so a refused image must not leave it in a state
// that spoils later calls. Its two boxes are the person and the car, which also holds the default
// threshold above the truck's 0.2.
TEST_P(CenterNetBadImage, IsRefusedWithItsReason) {
    CenterNetModel model(kOracleDir + "/centernet_oracle.onnx");
    try {
        model.detect(GetParam().image);
        FAIL() << "detected on a bad image";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    // The model still works afterwards.
    EXPECT_EQ(model.detect(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0))).size(), 2u);
}

// A matrix with a type but no rows counts as empty just like a default one. The other two cases
// each break one condition: sixteen_bit has three channels but the wrong depth, two_channels has
// the right depth but a channel count that is neither 1, 3 nor 4.
INSTANTIATE_TEST_SUITE_P(Cases, CenterNetBadImage, ::testing::Values(
    BadImageCase{"empty", cv::Mat(), "Image is empty"},
    BadImageCase{"no_pixels", cv::Mat(0, 64, CV_8UC3), "Image is empty"},
    BadImageCase{"sixteen_bit", cv::Mat(64, 64, CV_16UC3, cv::Scalar(0)), "the image is not 8-bit grey, BGR or BGRA"},
    BadImageCase{"two_channels", cv::Mat(64, 64, CV_8UC2, cv::Scalar(0)), "the image is not 8-bit grey, BGR or BGRA"}),
    [](const ::testing::TestParamInfo<BadImageCase>& info) { return info.param.name; });

// One model shared by several threads: every frame gets the same boxes.
TEST(CenterNetShared, ThreadsGetTheSameBoxes) {
    CenterNetModel model(kOracleDir + "/centernet_oracle.onnx");
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(50));
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // appends only to its own list, which is why no lock is needed around push_back.
    std::vector<std::vector<size_t>> counts(4);
    std::vector<std::thread> threads;
    for (auto& c : counts)
        threads.emplace_back([&model, &frame, &c] {
            for (int i = 0; i < 5; ++i)
                c.push_back(model.detect(frame).size());
        });
    // The lists are read only after every thread has ended, and the expectations run on the main
    // thread.
    for (auto& t : threads)
        t.join();
    // Five detections per thread with two boxes each; only the number of boxes is compared, not
    // their positions.
    for (const auto& c : counts)
        EXPECT_EQ(c, std::vector<size_t>(5, 2u));
}

// --- the real converted model ---------------------------------------------------------------------

uint64_t fnv1a64(const cv::Mat& m) {
    // FNV-1a: each byte is xored in before the multiplication, and the product wraps modulo 2^64.
    // The constants are the standard 64-bit offset basis and prime, so they must stay as they are
    // to match hashes computed elsewhere.
    uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < m.rows; ++y) {
        // Going through the row pointer leaves out any padding between rows, so a matrix and its
        // continuous copy hash alike.
        const auto* p = m.ptr<uint8_t>(y);
        for (size_t i = 0; i < m.cols * m.elemSize(); ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

// The leading 0 picks the only image of the batch; for the distance map, c is the side and not a
// class.
float at4(const cv::Mat& m, int c, int y, int x) { return m.at<float>(cv::Vec4i(0, c, y, x)); }

// Values TensorFlow.js gave for one image (tfjs_reference.mjs), read from the fixture.
struct Reference {
    std::string image;
    int input_size = 0;
    std::string input_hash;
    // Rows of plain numbers. A peak is class, y, x, score and four distances; a heat row is class,
    // y, x and value; a dist row is y, x and four distances. Coordinates are map cells.
    std::vector<std::vector<double>> peaks, heat, dist;
};

// An unreadable file throws, but an absent key does not: it reads as zero, an empty string or no
// rows. The emptiness checks in expect_matches_reference and the hash check in SetUp catch such
// gaps.
Reference load_reference(const std::string& path) {
    cv::FileStorage file(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
    if (!file.isOpened())
        throw std::runtime_error("cannot read " + path);
    Reference r;
    r.image = static_cast<std::string>(file["image"]);
    r.input_size = static_cast<int>(file["input_size"]);
    r.input_hash = static_cast<std::string>(file["input_fnv1a64"]);
    const auto rows = [&](const char* key) {
        std::vector<std::vector<double>> out;
        for (const auto& row : file[key]) {
            std::vector<double> values;
            for (const auto& v : row)
                values.push_back(static_cast<double>(v));
            out.push_back(values);
        }
        return out;
    };
    r.peaks = rows("peaks");
    r.heat = rows("heatmap_samples");
    r.dist = rows("distance_samples");
    return r;
}

// Heatmap values are scores and distances are lengths in pixels, so each map has a tolerance on
// its own scale.
constexpr double kHeatTolerance = 1e-5;
constexpr double kDistanceTolerance = 0.01;   // input pixels

// The maps of one runtime against the reference: the sampled cells, and at each reference peak
// the same score, still a local maximum, and the same distances.
void expect_matches_reference(const Reference& ref, const cv::Mat& heat, const cv::Mat& wh) {
    // The maps have one cell per 4 x 4 input pixels, so an input of 512 would give 128 cells a
    // side.
    const int cells = ref.input_size / 4;
    ASSERT_EQ(heat.size[2], cells);
    ASSERT_EQ(wh.size[2], cells);
    // Without rows the loops below would compare nothing and the test would pass. A failed
    // assertion returns from this helper only, not from the test that called it.
    ASSERT_FALSE(ref.heat.empty());
    ASSERT_FALSE(ref.peaks.empty());
    for (const auto& s : ref.heat)
        EXPECT_NEAR(at4(heat, int(s[0]), int(s[1]), int(s[2])), s[3], kHeatTolerance)
            << "class " << s[0] << " cell " << s[1] << "," << s[2];
    for (const auto& s : ref.dist)
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(at4(wh, i, int(s[0]), int(s[1])), s[2 + i], kDistanceTolerance)
                << "distance " << i << " cell " << s[0] << "," << s[1];
    for (const auto& p : ref.peaks) {
        const int c = int(p[0]), y = int(p[1]), x = int(p[2]);
        const float v = at4(heat, c, y, x);
        EXPECT_NEAR(v, p[3], kHeatTolerance) << "peak class " << c << " cell " << y << "," << x;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                // Peaks on the border have fewer than eight neighbours; cells outside the map must
                // not be read.
                if (y + dy >= 0 && y + dy < cells && x + dx >= 0 && x + dx < cells) {
                    // The tolerance lets a neighbour that nearly ties with the peak come out
                    // slightly higher through rounding.
                    EXPECT_LE(at4(heat, c, y + dy, x + dx), v + kHeatTolerance);
                }
            }
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(at4(wh, i, y, x), p[4 + i], kDistanceTolerance) << "peak distance " << i;
    }
}

class CenterNetRealModel : public ::testing::Test {
protected:
    // Runs before each test of the fixture. A skip or a failed assertion here keeps the test body
    // from running, so the tests can rely on ref_ and image_ being filled.
    void SetUp() override {
        if (!fs::exists(real_model_path()))
            GTEST_SKIP() << "no converted detector at " << real_model_path() << " (run scripts/setup, then build)";
        if (!fs::exists(kOpenCvData + "licenseplate_motion.jpg"))
            GTEST_SKIP() << "opencv-doc is not installed";
        ref_ = load_reference(std::string(ZELMOR_CENTERNET_FIXTURE_DIR) + "/licenseplate_motion_tfjs.json");
        image_ = cv::imread(kOpenCvData + ref_.image, cv::IMREAD_COLOR);
        ASSERT_FALSE(image_.empty());
        // The reference run was given these pixels; other pixels would compare other inputs.
        char hash[17];
        // Sixteen hex digits and the terminator fill the 17 bytes. The zero padding matters
        // because the hash is compared as text.
        std::snprintf(hash, sizeof hash, "%016llx",
                      static_cast<unsigned long long>(fnv1a64(centernet_input(image_, ref_.input_size))));
        // A JPEG decoder or a resize that rounds differently already changes the hash, so such a
        // difference is reported here and not as a mismatch of the network's outputs.
        ASSERT_EQ(std::string(hash), ref_.input_hash) << "the model's input image differs from the reference run's";
    }

    Reference ref_;
    cv::Mat image_;
};

// Uses forward and not detect, so the raw maps are compared before any peak search, suppression or
// scaling to the frame.
TEST_F(CenterNetRealModel, OpenCvGivesTensorFlowJsOutput) {
    CenterNetModel model(real_model_path());
    ASSERT_EQ(model.input_size(), ref_.input_size);
    cv::Mat heat, wh;
    model.forward(image_, heat, wh);
    expect_matches_reference(ref_, heat, wh);
}

#if defined(ZELMOR_TEST_HAVE_ORT)
// Runs the same model file on the same input in a second runtime. Together with the OpenCV test it
// helps tell an error in the converted file, which should show in both, from one in a single
// runtime.
TEST_F(CenterNetRealModel, OnnxRuntimeGivesTensorFlowJsOutput) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "centernet_test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, real_model_path().c_str(), options);
    const int s = ref_.input_size;
    // Scale 1, no mean, no channel swap and no resize: the call only rearranges the prepared image
    // into a 1 x 3 x s x s float blob.
    cv::Mat blob = cv::dnn::blobFromImage(centernet_input(image_, s), 1.0, cv::Size(), cv::Scalar(), false, false,
                                          CV_32F);
    const std::vector<int64_t> shape{1, 3, s, s};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the blob's memory, so blob must stay alive and unchanged until Run has
    // returned.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, blob.ptr<float>(), blob.total(), shape.data(), 4);
    const char* in_names[] = {"images"};
    // The results come back in the order of these names: outs[0] is the heatmap and outs[1] the
    // distances.
    const char* out_names[] = {"keypoints", "wh"};
    auto outs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 2);
    ASSERT_EQ(outs.size(), 2u);
    const int cells = s / 4;
    // Checked before the wrapping below, since a cv::Mat built over a raw pointer cannot notice
    // that the buffer is smaller than its stated shape.
    ASSERT_EQ(outs[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 80, cells, cells}));
    ASSERT_EQ(outs[1].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 4, cells, cells}));
    // Both matrices are headers over memory owned by outs, with no copy made, so they are usable
    // only while outs exists.
    const cv::Mat heat(std::vector<int>{1, 80, cells, cells}, CV_32F, outs[0].GetTensorMutableData<float>());
    const cv::Mat wh(std::vector<int>{1, 4, cells, cells}, CV_32F, outs[1].GetTensorMutableData<float>());
    expect_matches_reference(ref_, heat, wh);
}
#endif

// The car filling the photo is found as one car; nobody is seen in it.
TEST_F(CenterNetRealModel, FindsTheCarOfThePhoto) {
    CenterNetModel model(real_model_path());
    const auto boxes = model.detect(image_);
    int cars = 0;
    for (const auto& b : boxes) {
        // Class 0 is the person class and 2 the car; boxes of other classes are tolerated.
        EXPECT_NE(b.coco_class, 0) << "a person at " << b.box;
        if (b.coco_class != 2)
            continue;
        ++cars;
        EXPECT_GT(b.box.area(), 0.8 * image_.total()) << b.box;
        // The intersection with the image equals the box only when the box lies wholly inside it.
        EXPECT_TRUE((cv::Rect2f(0, 0, image_.cols, image_.rows) & b.box) == b.box) << b.box;
    }
    EXPECT_EQ(cars, 1);
}

// People walk through the whole video: every sampled frame shows at least two of them, each box
// upright and inside the frame.
TEST_F(CenterNetRealModel, FindsWalkingPeopleInVideo) {
    const std::string video = kOpenCvData + "vtest.avi";
    if (!fs::exists(video))
        GTEST_SKIP() << "no " << video;
    cv::VideoCapture capture(video);
    ASSERT_TRUE(capture.isOpened());
    CenterNetModel model(real_model_path());
    cv::Mat frame;
    int sampled = 0;
    for (int index = 0; capture.read(frame); ++index) {
        // Frames 0, 100, 200 and so on are examined; the ones between are decoded but not run
        // through the model.
        if (index % 100)
            continue;
        ++sampled;
        int people = 0;
        for (const auto& b : model.detect(frame)) {
            if (b.coco_class != 0)
                continue;
            EXPECT_TRUE((cv::Rect2f(0, 0, frame.cols, frame.rows) & b.box) == b.box) << b.box;
            // Only boxes at least one and a half times as high as wide count as walking people: 40
            // wide needs 60 high. A squatter person box is not a failure, it just does not add to
            // the count.
            if (b.box.height >= 1.5f * b.box.width)
                ++people;
        }
        EXPECT_GE(people, 2) << "frame " << index;
    }
    // Eight samples mean the video gave between 701 and 800 frames. Without this check a video
    // that stopped decoding early would pass on the few frames it gave, or on none.
    EXPECT_EQ(sampled, 8);
}

}  // namespace
