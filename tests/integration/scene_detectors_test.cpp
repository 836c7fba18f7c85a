// The street sample and the scene detectors that the build writes for the tests. The detectors run
// with OpenCV's dnn module on the sample's frames, prepared the way the image-processing module
// prepares them (the Darknet pair: stretched to its net size; the YOLOv6-layout model:
// letterboxed), and decoded plainly here. On every frame, each object whose body is whole in the
// picture gives exactly one box of its class and size, centred within a grid cell of the object's
// centre, and no box stands where no object shows its marker.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/LiveSupport.h"
#include "support/StreetManifest.h"

namespace {

// The file names are joined on with plain +, so this directory has to end with a slash.
const std::string kModels = ZELMOR_SCENE_MODEL_DIR;

using zt::ReadText;
using zt::WriteStreet;
using Track = zt::StreetTrack;
using Manifest = zt::StreetManifest;

// Both detectors turn their own output units into this centre form, so CheckFrame can compare
// either one with the manifest without knowing which model ran.
struct Box {
    int classId;
    float cx, cy, w, h;  // frame pixels
    float score;
};

constexpr float kThreshold = 0.5f;

// Non-maximum suppression per class at 0.4, as the module does.
std::vector<Box> Suppress(const std::vector<Box>& all) {
    std::vector<Box> kept;
    std::set<int> classes;
    for (const auto& b : all) classes.insert(b.classId);
    // NMSBoxes looks at overlap only and knows nothing of classes. Run over the whole list, it
    // could drop a rider because the motorbike under it scored higher, so each class gets its own
    // pass.
    for (int c : classes) {
        std::vector<cv::Rect2d> rects;
        std::vector<float> scores;
        std::vector<const Box*> of;
        for (const auto& b : all)
            if (b.classId == c) {
                // Rect2d wants the top-left corner, while a Box holds its centre: cx 100 with w 40
                // gives x 80.
                rects.emplace_back(b.cx - b.w / 2, b.cy - b.h / 2, b.w, b.h);
                scores.push_back(b.score);
                of.push_back(&b);
            }
        std::vector<int> keep;
        cv::dnn::NMSBoxes(rects, scores, kThreshold, 0.4f, keep);
        // NMSBoxes answers positions in rects. The list of pointers runs parallel to it and leads
        // back to the full Box; the pointers stay valid because the input list is not changed
        // here.
        for (int i : keep) kept.push_back(*of[static_cast<size_t>(i)]);
    }
    return kept;
}

// Best class of a row of class scores starting at `scores`.
int BestClass(const float* scores, int n) {
    // A tie keeps the lower class number, since only a strictly greater score replaces the best.
    // The answer is 0 even for n = 0, so callers need at least one score column before they read
    // the score at that index.
    int best = 0;
    for (int c = 1; c < n; ++c)
        if (scores[c] > scores[best]) best = c;
    return best;
}

// The Darknet pair: the frame stretched to the net size, RGB / 255. Each output row is x, y, w, h
// (fractions of the picture), objectness, class scores (already times the objectness).
class DarknetScene {
public:
    DarknetScene() : net_(cv::dnn::readNetFromDarknet(kModels + "cfg/yolov4-tiny.cfg", kModels + "yolov4-tiny.weights")) {
        // The net size is read from the cfg text, so the blob fits whatever size the model was
        // built with. The first match of each pattern counts, the digits must follow the equals
        // sign directly, and a cfg without them makes std::stoi throw.
        std::string cfg = ReadText(kModels + "cfg/yolov4-tiny.cfg");
        std::smatch w, h;
        std::regex_search(cfg, w, std::regex(R"(width=(\d+))"));
        std::regex_search(cfg, h, std::regex(R"(height=(\d+))"));
        size_ = cv::Size(std::stoi(w[1]), std::stoi(h[1]));
    }
    std::vector<Box> detect(const cv::Mat& frame) {
        // OpenCV frames are BGR, so the first true swaps red and blue. The last false turns
        // cropping off: the picture is stretched to the net size, which is why the decoding below
        // needs no offset.
        net_.setInput(cv::dnn::blobFromImage(frame, 1 / 255.0, size_, cv::Scalar(), true, false));
        std::vector<cv::Mat> outs;
        // Rows of every unconnected output layer go into one list, so that two layers reporting
        // the same object meet in Suppress and leave one box.
        net_.forward(outs, net_.getUnconnectedOutLayersNames());
        std::vector<Box> all;
        for (const auto& o : outs)
            for (int r = 0; r < o.rows; ++r) {
                const float* p = o.ptr<float>(r);
                // The first five columns are the box and the objectness. The class score is used
                // as it stands, because multiplying it by the objectness again would push good
                // boxes under the threshold.
                int c = BestClass(p + 5, o.cols - 5);
                if (p[4] > kThreshold && p[5 + c] > kThreshold)
                    all.push_back({c, p[0] * frame.cols, p[1] * frame.rows, p[2] * frame.cols, p[3] * frame.rows, p[5 + c]});
            }
        return Suppress(all);
    }

private:
    cv::dnn::Net net_;
    cv::Size size_;
};

// The YOLOv6 layout: the frame letterboxed (grey 114, centred) into the square input, RGB / 255;
// output [1, n, 5 + C] as cx, cy, w, h (input pixels), objectness, class scores.
class YoloV6Scene {
public:
    YoloV6Scene() : net_(cv::dnn::readNetFromONNX(kModels + "parking_lot.onnx")) {}
    std::vector<Box> detect(const cv::Mat& frame) {
        const int side = 640;
        // The smaller ratio makes the whole frame fit. A 1280 x 720 frame gives min(0.5, 0.89) =
        // 0.5, so it becomes 640 x 360 with left 0 and top 140.
        double scale = std::min(double(side) / frame.cols, double(side) / frame.rows);
        int w = static_cast<int>(std::lround(frame.cols * scale)), h = static_cast<int>(std::lround(frame.rows * scale));
        int left = (side - w) / 2, top = (side - h) / 2;
        cv::Mat boxed(side, side, CV_8UC3, cv::Scalar(114, 114, 114)), resized;
        cv::resize(frame, resized, {w, h});
        // boxed(...) is a view on the pixels of boxed, and resized has the same size and type as
        // that view, so copyTo writes in place and the grey border around it stays.
        resized.copyTo(boxed(cv::Rect(left, top, w, h)));
        net_.setInput(cv::dnn::blobFromImage(boxed, 1 / 255.0, cv::Size(), cv::Scalar(), true, false));
        cv::Mat out = net_.forward();
        std::vector<Box> all;
        // An output of another shape gives no boxes rather than a wrong read. CheckFrame then
        // reports the whole objects of the frame with 0 boxes.
        if (out.dims != 3) return all;
        for (int r = 0; r < out.size[1]; ++r) {
            const float* p = out.ptr<float>(0, r);
            int c = BestClass(p + 5, out.size[2] - 5);
            // Here the class scores do not yet hold the objectness, so the product is the score:
            // 0.9 and 0.5 give 0.45, which is dropped. The box is then moved back by the border
            // and divided by the scale; with top 140 and scale 0.5, a centre y of 320 becomes 360
            // in the frame.
            float score = p[4] * p[5 + c];
            if (p[4] >= kThreshold && score >= kThreshold)
                all.push_back({c, float((p[0] - left) / scale), float((p[1] - top) / scale), float(p[2] / scale),
                               float(p[3] / scale), score});
        }
        return Suppress(all);
    }

private:
    cv::dnn::Net net_;
};

// One missing file is enough to skip the test; otherwise a detector's constructor would throw
// while loading its net.
bool HaveModels() {
    for (const char* f : {"cfg/yolov4-tiny.cfg", "yolov4-tiny.weights", "parking_lot.onnx"})
        if (!std::filesystem::exists(kModels + f)) return false;
    return true;
}

// Compares a frame's boxes with the manifest: failures as lines of text.
void CheckFrame(const char* model, const Manifest& m, int frame, const std::vector<Box>& boxes, std::set<int>& classesSeen,
                std::vector<std::string>& failures) {
    // Frames count from 0 in decoding order, so frame 10 at 5 frames a second is looked up at 2.0
    // s. The manifest gives positions by time, not by frame.
    const double t = double(frame) / m.fps;
    auto near = [&](const Box& b, const Track& o) {
        return b.classId == o.classId && std::abs(b.cx - o.xAt(t)) <= m.cell && std::abs(b.cy - o.yAt(t)) <= m.cell;
    };
    auto where = [&](const Track& o) {
        std::ostringstream s;
        s << model << " frame " << frame << ": object " << o.id << " (class " << o.classId << ") at " << o.xAt(t) << ","
          << o.yAt(t);
        return s.str();
    };
    for (const auto& o : m.objects) {
        // An object cut by the picture's edge has no fixed box size or count, so nothing is
        // demanded of it here. The stray-box loop below still accepts a box for it while its
        // marker shows.
        if (!o.wholeAt(t, m.width, m.height)) continue;
        int found = 0;
        for (const auto& b : boxes) {
            if (!near(b, o)) continue;
            ++found;
            // A box of the wrong size still counts as found, so it gives one failure line about
            // its size and not a second one about the count.
            if (std::abs(b.w - o.width) > 2 || std::abs(b.h - o.height) > 2)
                failures.push_back(where(o) + ": box of " + std::to_string(b.w) + "x" + std::to_string(b.h));
        }
        // This catches both a missed object and a doubled one. The class is noted as seen even
        // after a failure: the set tells which classes were put to the test, not which passed.
        if (found != 1) failures.push_back(where(o) + ": " + std::to_string(found) + " boxes");
        classesSeen.insert(o.classId);
    }
    // A box needs an object whose marker is in the picture.
    for (const auto& b : boxes) {
        bool explained = false;
        for (const auto& o : m.objects) explained |= o.markedAt(t, m.width, m.height) && near(b, o);
        if (!explained) {
            std::ostringstream s;
            s << model << " frame " << frame << ": stray box of class " << b.classId << " at " << b.cx << "," << b.cy;
            failures.push_back(s.str());
        }
    }
}

struct StreetCase {
    const char* name;
    const char* arguments;  // of `zelmor sample`
};

// GoogleTest finds PrintTo through the namespace of its argument, so it must stay beside the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const StreetCase& c, std::ostream* os) { *os << c.name << " (" << c.arguments << ")"; }

class SceneDetectors : public ::testing::TestWithParam<StreetCase> {};

TEST_P(SceneDetectors, EveryWholeObjectGivesOneBoxOfItsClassAndSizeAtItsCell) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "video decoding through OpenCV: FFmpeg's decoder threads are not built with the thread sanitizer";
#endif
    if (!HaveModels()) GTEST_SKIP() << "no scene detectors in " << kModels << " (python3-onnx missing at build time)";
    zt::TempDir tmp;
    const std::string video = tmp.file("street.mp4");
    // The steps up to the opened capture are asserted, since the comparison means nothing without
    // the video and its manifest.
    ASSERT_EQ(WriteStreet(video, GetParam().arguments), 0);
    Manifest m;
    ASSERT_TRUE(zt::ParseStreetManifest(ReadText(video + ".json"), m));

    DarknetScene darknet;
    YoloV6Scene yolo;
    cv::VideoCapture cap(video);
    ASSERT_TRUE(cap.isOpened());
    std::set<int> seenDarknet, seenYolo;
    // Mismatches of both models and all frames are gathered and reported once, with the first
    // twelve as text, so that one systematic error does not flood the log.
    std::vector<std::string> failures;
    cv::Mat frame;
    int f = 0;
    for (; cap.read(frame); ++f) {
        ASSERT_EQ(frame.cols, m.width);
        CheckFrame("darknet", m, f, darknet.detect(frame), seenDarknet, failures);
        CheckFrame("yolov6", m, f, yolo.detect(frame), seenYolo, failures);
    }
    // A video that stops decoding early would pass with fewer checks, so the number of frames read
    // has to match the manifest.
    EXPECT_EQ(f, m.frames);
    std::string first;
    for (size_t i = 0; i < failures.size() && i < 12; ++i) first += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " mismatches, the first:\n" << first;
    // Every class was whole in some frame, so every class's marker and size was checked.
    const std::set<int> all = {0, 1, 2, 3, 5, 7};
    EXPECT_EQ(seenDarknet, all);
    EXPECT_EQ(seenYolo, all);
}

// The sizes exercise different letterbox scales: 640x360 goes in at 1 and 1920x1080 at one third,
// both with 140 grey rows above and below.
INSTANTIATE_TEST_SUITE_P(Street, SceneDetectors,
                         ::testing::Values(StreetCase{"Default", "--seed 7 --fps 5"},
                                           StreetCase{"Small", "--seed 3 --fps 5 --size 640x360 --objects 9"},
                                           StreetCase{"Large", "--seed 21 --fps 2 --size 1920x1080 --objects 14"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreetSample, TheSameSeedWritesTheSameVideoAndAnotherSeedAnotherStreet) {
    zt::TempDir tmp;
    const std::string a = tmp.file("a.mp4"), b = tmp.file("b.mp4"), c = tmp.file("c.mp4");
    for (const auto& [path, seed] : {std::pair{a, "5"}, {b, "5"}, {c, "6"}})
        ASSERT_EQ(WriteStreet(path, std::string("--fps 2 --objects 7 --seed ") + seed), 0);
    EXPECT_EQ(ReadText(a + ".json"), ReadText(b + ".json"));
    EXPECT_EQ(ReadText(a), ReadText(b));
    EXPECT_NE(ReadText(a + ".json"), ReadText(c + ".json"));
}

TEST(StreetSample, MotorbikesAreSomeRiddenAndARiderMovesWithItsMotorbike) {
    zt::TempDir tmp;
    const std::string video = tmp.file("street.mp4");
    ASSERT_EQ(WriteStreet(video, "--fps 1 --objects 20 --seed 9"), 0);
    Manifest m;
    ASSERT_TRUE(zt::ParseStreetManifest(ReadText(video + ".json"), m));
    int ridden = 0, unridden = 0;
    for (const auto& bike : m.objects) {
        if (bike.classId != 3) continue;
        // The link runs from rider to motorbike only, so the rider is found by searching the
        // objects for one whose riderOf names this motorbike.
        const Track* rider = nullptr;
        for (const auto& o : m.objects)
            if (o.riderOf == bike.id) rider = &o;
        if (!rider) {
            ++unridden;
            continue;
        }
        ++ridden;
        EXPECT_EQ(rider->classId, 0);
        EXPECT_EQ(rider->t0, bike.t0);
        EXPECT_EQ(rider->t1, bike.t1);
        EXPECT_EQ(rider->x0, bike.x0);
        EXPECT_EQ(rider->x1, bike.x1);
        // y grows downwards, so a smaller y0 puts the rider above the motorbike.
        EXPECT_LT(rider->y0, bike.y0);
    }
    // Without both kinds in the sample the loop could pass without comparing a single rider. A
    // change of seed or object count has to keep both.
    EXPECT_GT(ridden, 0);
    EXPECT_GT(unridden, 0);
}

struct RejectedCase {
    const char* name;
    const char* arguments;
};

void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name << " (" << c.arguments << ")"; }

class StreetSampleRejects : public ::testing::TestWithParam<RejectedCase> {};

// Exit code 2 alone is not enough: the arguments must be refused before the video or its manifest
// is created.
TEST_P(StreetSampleRejects, WithTheUsageAndNoVideo) {
    zt::TempDir tmp;
    const std::string video = tmp.file("street.mp4");
    EXPECT_EQ(WriteStreet(video, GetParam().arguments), 2);
    EXPECT_FALSE(std::filesystem::exists(video));
    EXPECT_FALSE(std::filesystem::exists(video + ".json"));
}

// 1296x729 and 320x180 are exact 16:9 shapes (1296 / 16 = 81 = 729 / 9), so the shape rule cannot
// be what refuses them.
INSTANTIATE_TEST_SUITE_P(Street, StreetSampleRejects,
                         ::testing::Values(RejectedCase{"NotSixteenByNine", "--size 1280x800"},
                                           RejectedCase{"WidthNotWholeCells", "--size 1296x729"},
                                           RejectedCase{"TooSmallForMarkers", "--size 320x180"},
                                           RejectedCase{"TooManyObjects", "--objects 101"},
                                           RejectedCase{"UnknownScene", "--scene park"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
