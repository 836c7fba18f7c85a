// The plate engine's vehicle finder: decoding its maps, the plate bands of its boxes, the real
// model on a photo, and the reader without the model.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "PlateReader.h"
#include "VehicleFinder.h"

namespace fs = std::filesystem;
using plate_engine::Vehicle;
using plate_engine::VehicleKind;

namespace {

const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";

// Maps of a net with `classes` classes over rows x cols cells, all zero, and peaks set on them.
struct Maps {
    int classes, rows, cols;
    std::vector<float> heat, dist;
    Maps(int c, int r, int w) : classes(c), rows(r), cols(w), heat(size_t(c) * r * w), dist(size_t(4) * r * w) {}
    // A peak of class cls at cell (x, y) with its box's left, top, right and bottom distances.
    void peak(int cls, int x, int y, float score, float l, float t, float r, float b) {
        const size_t plane = size_t(rows) * cols, at = size_t(y) * cols + x;
        heat[cls * plane + at] = score;
        const float d[4] = {l, t, r, b};
        for (int i = 0; i < 4; ++i) dist[i * plane + at] = d[i];
    }
    std::vector<Vehicle> decode(cv::Size picture, float threshold = 0.3f) const {
        return plate_engine::DecodeVehicles(heat.data(), dist.data(), classes, rows, cols, 4 * cols, picture, threshold);
    }
};

struct Expected {
    VehicleKind kind;
    cv::Rect2f box;
    float score;
};

// Input 64 x 64 (16 x 16 cells), picture 128 x 256: x doubles, y quadruples.
TEST(VehicleDecoding, PeaksOfVehicleClassesBecomeBoxes) {
    const cv::Size picture(128, 256);
    struct Case {
        const char* name;
        std::function<void(Maps&)> draw;
        std::vector<Expected> want;
    };
    const Case cases[] = {
        {"a car: its box scaled to the picture", [](Maps& m) { m.peak(2, 8, 8, 0.8f, 8, 4, 8, 4); },
         {{VehicleKind::Car, cv::Rect2f(48, 112, 32, 32), 0.8f}}},
        {"each vehicle class", [](Maps& m) {
             m.peak(3, 2, 2, 0.9f, 4, 4, 4, 4);
             m.peak(5, 13, 2, 0.7f, 4, 4, 4, 4);
             m.peak(7, 8, 13, 0.5f, 4, 4, 4, 4);
         },
         {{VehicleKind::Motorbike, cv::Rect2f(8, 16, 16, 32), 0.9f},
          {VehicleKind::Bus, cv::Rect2f(96, 16, 16, 32), 0.7f},
          {VehicleKind::Truck, cv::Rect2f(56, 192, 16, 32), 0.5f}}},
        {"people, bicycles and other classes are no vehicles", [](Maps& m) {
             m.peak(0, 8, 8, 0.9f, 4, 4, 4, 4);
             m.peak(1, 4, 4, 0.9f, 4, 4, 4, 4);
             m.peak(6, 12, 12, 0.9f, 4, 4, 4, 4);
         },
         {}},
        {"below the threshold", [](Maps& m) { m.peak(2, 8, 8, 0.29f, 4, 4, 4, 4); }, {}},
        {"a cell beside a higher one is no peak", [](Maps& m) {
             m.peak(2, 8, 8, 0.8f, 4, 4, 4, 4);
             m.peak(2, 9, 8, 0.6f, 20, 20, 20, 20);
         },
         {{VehicleKind::Car, cv::Rect2f(56, 112, 16, 32), 0.8f}}},
        {"a van seen as a car and a truck is one vehicle, the surer", [](Maps& m) {
             m.peak(2, 8, 8, 0.5f, 8, 8, 8, 8);
             m.peak(7, 8, 9, 0.6f, 8, 8, 8, 8);
         },
         {{VehicleKind::Truck, cv::Rect2f(48, 112, 32, 64), 0.6f}}},
        {"a box past the edges is clamped to the picture", [](Maps& m) { m.peak(3, 1, 14, 0.9f, 40, 4, 4, 40); },
         {{VehicleKind::Motorbike, cv::Rect2f(0, 208, 16, 48), 0.9f}}},
        {"a peak without a box", [](Maps& m) { m.peak(2, 8, 8, 0.9f, 0, 4, 0, 4); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Maps m(80, 16, 16);
        c.draw(m);
        const auto got = m.decode(picture);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.want[i].kind) << i;
            EXPECT_FLOAT_EQ(got[i].score, c.want[i].score) << i;
            EXPECT_NEAR(got[i].box.x, c.want[i].box.x, 1e-3) << i;
            EXPECT_NEAR(got[i].box.y, c.want[i].box.y, 1e-3) << i;
            EXPECT_NEAR(got[i].box.width, c.want[i].box.width, 1e-3) << i;
            EXPECT_NEAR(got[i].box.height, c.want[i].box.height, 1e-3) << i;
        }
    }
    // A net with fewer classes than the vehicle classes gives nothing rather than reading past its maps.
    Maps few(6, 16, 16);
    few.peak(2, 8, 8, 0.9f, 4, 4, 4, 4);
    EXPECT_TRUE(few.decode(picture).empty());
}

TEST(VehicleDecoding, PlateBandsAreSharesOfTheBoxes) {
    const cv::Size picture(400, 300);
    struct Case {
        const char* name;
        std::vector<Vehicle> vehicles;
        size_t most;
        std::vector<cv::Rect> want;
    };
    const Case cases[] = {
        {"a car: the middle of its lower half", {{cv::Rect2f(100, 100, 200, 100), 0.9f, VehicleKind::Car}}, 3,
         {cv::Rect(120, 150, 160, 50)}},
        {"a bus and a truck as a car", {{cv::Rect2f(0, 0, 100, 200), 0.9f, VehicleKind::Bus},
                                         {cv::Rect2f(200, 0, 100, 200), 0.8f, VehicleKind::Truck}}, 3,
         {cv::Rect(10, 100, 80, 100), cv::Rect(210, 100, 80, 100)}},
        {"a motorbike: past both ends, below its top quarter", {{cv::Rect2f(100, 100, 80, 120), 0.9f, VehicleKind::Motorbike}}, 3,
         {cv::Rect(80, 130, 120, 90)}},
        {"clamped to the picture", {{cv::Rect2f(0, 200, 80, 100), 0.9f, VehicleKind::Motorbike}}, 3,
         {cv::Rect(0, 225, 100, 75)}},
        {"a vehicle too small for a readable plate", {{cv::Rect2f(10, 10, 30, 60), 0.9f, VehicleKind::Car}}, 3, {}},
        {"a band inside an earlier one", {{cv::Rect2f(100, 100, 200, 100), 0.9f, VehicleKind::Car},
                                          {cv::Rect2f(150, 150, 100, 50), 0.8f, VehicleKind::Car}}, 3,
         {cv::Rect(120, 150, 160, 50)}},
        {"at most `most`", {{cv::Rect2f(0, 0, 100, 100), 0.9f, VehicleKind::Car},
                            {cv::Rect2f(200, 0, 100, 100), 0.8f, VehicleKind::Car}}, 1,
         {cv::Rect(10, 50, 80, 50)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plate_engine::PlateBands(c.vehicles, picture, c.most), c.want);
    }
}

// The engine's own decoding of the model the core's detector uses, on a grey photo of a car.
TEST(VehicleFinder, FindsTheCarOfAGreyPhoto) {
    const std::string photo = "/usr/share/doc/opencv-doc/examples/data/licenseplate_motion.jpg";
    if (!fs::exists(kModels + "/" + plate_engine::VehicleFinder::kModelFile)) GTEST_SKIP() << "no vehicle model in " << kModels;
    if (!fs::exists(photo)) GTEST_SKIP() << "opencv-doc is not installed";
    plate_engine::VehicleFinder finder;
    std::string err;
    ASSERT_TRUE(finder.load(kModels, 1, err)) << err;
    const cv::Mat grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    // In grey the net is less sure of the car than in colour, and sees its lower part.
    const auto found = finder.find(grey, 0.2f);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].kind, VehicleKind::Car);
    EXPECT_GT(found[0].box.width, 0.8 * grey.cols) << found[0].box;
    EXPECT_TRUE((cv::Rect2f(0, 0, grey.cols, grey.rows) & found[0].box) == found[0].box) << found[0].box;
    EXPECT_TRUE(finder.find(cv::Mat()).empty());
}

// Without a usable vehicle model the reader loads and reads as before, and says why on one line.
TEST(VehicleFinder, MissingOrBrokenModelLeavesTheReaderWorking) {
    struct Case {
        const char* name;
        const char* content;      // null: no file at all
        const char* linkTo;       // or a link to another model of the folder
        const char* errorStart;
    };
    const Case cases[] = {
        {"missing", nullptr, nullptr, "model file not found: "},
        {"not a model", "not a model", nullptr, "cannot load model "},
        {"another net's layout", nullptr, "ch_PP-OCRv4_det_infer.onnx", "cannot load model "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::temp_directory_path() / ("zelmor-vehicles-" + std::to_string(::getpid()) + "-" + c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* f : {"ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt", "ch_PP-OCRv4_det_infer.onnx"})
            fs::create_symlink(kModels + "/" + f, dir / f);
        const fs::path model = dir / plate_engine::VehicleFinder::kModelFile;
        if (c.content) std::ofstream(model) << c.content;
        if (c.linkTo) fs::create_symlink(kModels + "/" + c.linkTo, model);

        plate_engine::PlateReader reader;
        std::string err;
        testing::internal::CaptureStderr();
        const bool loaded = reader.load(dir.string(), 1, err);
        // The model is looked for when a picture first needs it: a small one where nothing is
        // read is read without it, once and again.
        const cv::Mat picture(240, 320, CV_8UC1, cv::Scalar(120));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(reader.read(picture, {}).empty());
        const bool search = reader.vehicleSearch();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << err;
        EXPECT_FALSE(search);
        const std::string want = "plate engine: " + std::string(c.errorStart) + model.string();
        EXPECT_EQ(log.rfind(want, 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("without the vehicle-guided search"), std::string::npos) << log;
        fs::remove_all(dir);
    }
}

TEST(VehicleFinder, LoadedBesideTheOtherModels) {
    if (!fs::exists(kModels + "/" + plate_engine::VehicleFinder::kModelFile)) GTEST_SKIP() << "no vehicle model in " << kModels;
    plate_engine::PlateReader reader;
    std::string err;
    testing::internal::CaptureStderr();
    const bool loaded = reader.load(kModels, 1, err);
    const bool search = reader.vehicleSearch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(loaded) << err;
    EXPECT_TRUE(search);
}

}  // namespace
#endif
