// The face detector on networks of known output (the SCRFD layout, outputs in shuffled orders and
// of both ranks) and on the default BlazeFace model with a real photo.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <sstream>

#include "DetectorModule.h"
#include "FaceDetector.h"
#include "ImageProcessingModule.h"
#include "ModelFiles.h"
#include "ModuleTestSupport.h"

namespace {

using namespace zelmor_image_processing;
namespace fs = std::filesystem;

const std::string kOracleDir = ZELMOR_ORACLE_DIR;
const std::string kDefaultFaceModel = std::string(ZELMOR_TEST_BIN_DIR) + "/models/" + kFaceModelFile;
const std::string kMessi = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

struct Expected {
    float x1, y1, x2, y2, score;
    std::vector<cv::Point2f> marks;
};

// The oracle's faces seen through the letterbox of an 800 x 400 picture (scale 0.8, 160 rows of
// padding above): best first, the shifted copy of the first suppressed, the one under 0.6 gone, the
// one reaching into the padding clamped to the picture.
const std::vector<Expected> kOracleFaces = {
    {100, 50, 200, 175, 0.95f, {{125, 87.5f}, {175, 87.5f}, {150, 112.5f}, {131.25f, 143.75f}, {168.75f, 143.75f}}},
    {520, 100, 680, 300, 0.85f, {{580, 180}, {620, 180}, {600, 200}, {590, 220}, {610, 220}}},
    {760, 360, 800, 400, 0.80f, {{800, 400}, {800, 400}, {800, 400}, {800, 400}, {800, 400}}},
    {640, 120, 800, 280, 0.70f, {{700, 175}, {737.5f, 175}, {720, 200}, {706.25f, 225}, {731.25f, 225}}},
};

class OracleFaces : public ::testing::TestWithParam<const char*> {};

TEST_P(OracleFaces, KnownFacesThroughTheLetterboxWhateverTheOutputOrder) {
    FaceDetector detector(kOracleDir + GetParam());
    EXPECT_EQ(detector.layout(), FaceDetector::Layout::Scrfd);
    EXPECT_EQ(detector.input_size(), cv::Size(640, 640));
    const std::vector<FaceBox> faces = detector.detect(cv::Mat(400, 800, CV_8UC3, cv::Scalar::all(90)), 0.6f, 0.45f, 400);
    ASSERT_EQ(faces.size(), kOracleFaces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const FaceBox& f = faces[i];
        const Expected& e = kOracleFaces[i];
        EXPECT_TRUE(f.flag);
        EXPECT_NEAR(f.score, e.score, 1e-5) << "face " << i;
        EXPECT_NEAR(f.x1, e.x1, 0.01) << "face " << i;
        EXPECT_NEAR(f.y1, e.y1, 0.01) << "face " << i;
        EXPECT_NEAR(f.x2, e.x2, 0.01) << "face " << i;
        EXPECT_NEAR(f.y2, e.y2, 0.01) << "face " << i;
        for (int m = 0; m < 5; ++m) {
            EXPECT_NEAR(f.landmarks[m].x, e.marks[m].x, 0.01) << "face " << i << " landmark " << m;
            EXPECT_NEAR(f.landmarks[m].y, e.marks[m].y, 0.01) << "face " << i << " landmark " << m;
        }
    }
    // top_k keeps the best.
    const auto two = detector.detect(cv::Mat(400, 800, CV_8UC3, cv::Scalar::all(90)), 0.6f, 0.45f, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(two[1].score, 0.85f, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Nets, OracleFaces, ::testing::Values("scrfd_oracle.onnx", "scrfd_oracle_2d.onnx"),
                         [](const auto& info) { return std::string(info.index == 0 ? "BatchedOutputs" : "PlainOutputs"); });

TEST(FaceDetector, ImageWithoutPixelsOrOfAnotherTypeRaises) {
    FaceDetector detector(kOracleDir + "scrfd_oracle.onnx");
    EXPECT_THROW(detector.detect(cv::Mat(), 0.6f, 0.45f, 400), std::runtime_error);
    EXPECT_THROW(detector.detect(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), 0.6f, 0.45f, 400), std::runtime_error);
}

struct RefusedCase {
    const char* name;
    std::string path;
    std::string reason;
};
std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class RefusedModel : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedModel, SaysWhy) {
    try {
        FaceDetector detector(GetParam().path);
        ADD_FAILURE() << "made a face detector";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedModel,
    ::testing::Values(RefusedCase{"VehicleDetector", kOracleDir + "parking_oracle.onnx", "not a face detector: 1 outputs"},
                      RefusedCase{"OtherLayout", kOracleDir + "bad_layout.onnx", "not a face detector: 1 outputs"},
                      RefusedCase{"MissingFile", kOracleDir + "no_such_face_model.onnx", "no_such_face_model.onnx"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the default model on a real photo ----

class DefaultFaceModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDefaultFaceModel)) GTEST_SKIP() << "no default face model (run scripts/setup)";
        photo = cv::imread(kMessi);
        if (photo.empty()) GTEST_SKIP() << "no " << kMessi << " (opencv-doc)";
        detector = std::make_unique<FaceDetector>(kDefaultFaceModel);
    }
    cv::Mat photo;
    std::unique_ptr<FaceDetector> detector;
};

TEST_F(DefaultFaceModel, IsBlazeFace) {
    EXPECT_EQ(detector->layout(), FaceDetector::Layout::BlazeFace);
    EXPECT_EQ(detector->input_size(), cv::Size(256, 256));
}

TEST_F(DefaultFaceModel, FindsThePlayersFaceInACropAroundIt) {
    // About four face widths around the face (which lies near (226, 94) to (263, 131)).
    const cv::Rect crop(170, 45, 140, 140);
    const std::vector<FaceBox> faces = detector->detect(photo(crop), 0.6f, 0.45f, 400);
    ASSERT_EQ(faces.size(), 1u);
    const FaceBox& f = faces[0];
    EXPECT_GE(f.score, 0.6f);
    const cv::Point2f centre(crop.x + (f.x1 + f.x2) / 2, crop.y + (f.y1 + f.y2) / 2);
    EXPECT_TRUE(cv::Rect(226, 94, 37, 37).contains(centre)) << centre;
    EXPECT_NEAR(f.x2 - f.x1, 35, 10);
    // Eyes above the nose, the right eye (on the picture's left) first.
    EXPECT_LT(f.landmarks[0].x, f.landmarks[1].x);
    EXPECT_LT(std::max(f.landmarks[0].y, f.landmarks[1].y), f.landmarks[2].y);
}

TEST_F(DefaultFaceModel, NothingWhereThereIsNoFace) {
    EXPECT_TRUE(detector->detect(photo(cv::Rect(0, 200, 140, 140)), 0.6f, 0.45f, 400).empty());
}

// The module as it ships, its model folder the build's: one face in the crop around the player,
// its crop a JPEG that holds that face; none in a crop of the grass.
TEST_F(DefaultFaceModel, ThroughTheModule) {
    std::ostringstream diag;
    DetectorModule module(std::make_unique<ModelFileFactory>(), diag);
    ASSERT_EQ(module.updatecam(0, false, false, true, false, (std::string(ZELMOR_TEST_BIN_DIR) + "/models/").c_str()), 1)
        << diag.str();
    ipt::FaceOutputs out;
    auto run = [&](const cv::Rect& crop) {
        cv::Mat view = photo(crop);
        return module.detect_face(view, 0, 1, 1, false, out.images_out(), out.texts_out(), out.ids_out());
    };
    ASSERT_EQ(run(cv::Rect(170, 45, 140, 140)), 1);
    EXPECT_EQ(out.ids[0], 0);
    const cv::Mat face = out.image(0);
    ASSERT_FALSE(face.empty());
    EXPECT_NEAR(face.cols, 75, 12);
    EXPECT_NEAR(face.rows, 85, 12);
    EXPECT_EQ(detector->detect(face, 0.6f, 0.45f, 400).size(), 1u) << "the crop holds the face";
    EXPECT_EQ(run(cv::Rect(0, 200, 140, 140)), 0);
}

}  // namespace
