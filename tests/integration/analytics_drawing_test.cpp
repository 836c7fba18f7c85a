// The analytics overlay in a camera's X11 window: the street sample played with its areas file,
// the real module and the scene detectors. The picture passes through 4:2:0 before it is shown, so
// colours are compared by class (dominant channels with margins).
//
// Skips without a display or the scene detectors, and under the thread sanitizer (real time).
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "AreasFile.h"
#include "analytics/ImageProcessing_API.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/StreetManifest.h"

namespace {

using Zelmor_ALPR_Core::CameraWrapper;

const std::string kModels = ZELMOR_SCENE_MODEL_DIR;

int R(uint32_t c) { return (c >> 16) & 0xFF; }
int G(uint32_t c) { return (c >> 8) & 0xFF; }
int B(uint32_t c) { return c & 0xFF; }
bool IsRed(uint32_t c) { return R(c) > 120 && R(c) > G(c) + 50 && R(c) > B(c) + 50; }
bool IsBlue(uint32_t c) { return B(c) > 130 && B(c) > R(c) + 50 && B(c) > G(c) + 50; }
bool IsCyan(uint32_t c) { return G(c) > 150 && B(c) > 150 && R(c) < 110; }
// The outline colour of a polygon without behaviours: red 192, green 90, blue 13.
bool IsPolygonOff(uint32_t c) { return R(c) > 140 && G(c) > 40 && G(c) < 140 && B(c) < 70; }

struct WindowCase {
    const char* name;
    const char* sample;   // arguments of the street sample
    double windowScale;   // the window's size against the picture's
};
std::ostream& operator<<(std::ostream& os, const WindowCase& c) { return os << c.name; }

class OverlayWindow : public ::testing::TestWithParam<WindowCase> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
        if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
        if (!std::filesystem::exists(kModels + "cfg/yolov4-tiny.cfg")) GTEST_SKIP() << "no scene detectors";
        video = tmp.file("street.mp4");
        ASSERT_EQ(zt::WriteStreet(video, GetParam().sample), 0);
        ASSERT_TRUE(zt::ParseStreetManifest(zt::ReadText(video + ".json"), manifest));
        std::string err;
        ASSERT_TRUE(ReadAreasFile(video + ".areas.json", areas, err)) << err;
        zt::UseTestSettings(tmp.path(), false);
        GlobalProvider::IsSupportImageProcessing = true;
        imageProcessing->set_model_folder(kModels);
        VASetting s;
        s.EnablePlateDetect = false;
        s.VaShapes = AreasOfCamera(areas, kCam);
        GlobalProvider::cameraProvider->SetVASetting(kCam, s);
        Zelmor_ALPR_Core::CSharpWrapper::InitAll(false, true);
    }
    void TearDown() override {
        CameraWrapper::Stop(kCam);
        if (play.valid()) play.wait_for(std::chrono::seconds(20));
        CameraWrapper::UpdateIsPauseThread(false);
        CameraWrapper::Exit();
        GlobalProvider::IsSupportImageProcessing = false;
    }

    // The window pixel at percent (x, y) of the picture.
    uint32_t at(const zt::XWindow& w, double xp, double yp) {
        uint32_t rgb = 0;
        w.pixel(static_cast<int>(xp * w_ / 100.0), static_cast<int>(yp * h_ / 100.0), rgb);
        return rgb;
    }
    // Whether a pixel within two of that point has the colour (a thin line, scaled, may land on
    // either neighbour of where the arithmetic puts it).
    bool near(const zt::XWindow& w, double xp, double yp, bool (*colour)(uint32_t)) {
        std::vector<uint32_t> around;
        if (!w.region(static_cast<int>(xp * w_ / 100.0) - 2, static_cast<int>(yp * h_ / 100.0) - 2, 5, 5, around)) return false;
        for (uint32_t c : around)
            if (colour(c)) return true;
        return false;
    }

    static constexpr int kCam = 12;
    zt::TempDir tmp;
    std::string video;
    zt::StreetManifest manifest;
    std::vector<WatchArea> areas;
    std::future<void> play;
    int w_ = 0, h_ = 0;
};

// Samples of the window while the street plays, then with the analytics paused. The picture is
// scaled to the window; the overlay, drawn into the picture, with it.
TEST_P(OverlayWindow, ZonesLinesBoxesAndCountsOnThePicture) {
    w_ = static_cast<int>(manifest.width * GetParam().windowScale);
    h_ = static_cast<int>(manifest.height * GetParam().windowScale);
    zt::XWindow window(w_, h_);
    ASSERT_NE(window.id(), 0u);
    zt::EventRecorder events;
    play = std::async(std::launch::async, [&] {
        CameraWrapper::Play(kCam, "street", video, false, false, false, true, window.id(), 1);
    });
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, kCam, 1, 20000));
    // The south zone's upper edge (38..68 % at 55 %) and right edge (68 % from 55 to 97 %), red;
    // the polygon without behaviours in its own colour; the open edge (38 % from 97 back to 55 %)
    // not drawn.
    ASSERT_TRUE(zt::WaitUntil([&] { return near(window, 53, 55, IsRed); }, 15000)) << [&] {
        std::vector<uint32_t> around;
        window.region(static_cast<int>(0.53 * w_) - 2, static_cast<int>(0.55 * h_) - 2, 5, 5, around);
        std::ostringstream os;
        for (uint32_t c : around) os << std::hex << c << " ";
        return os.str();
    }();
    auto shows = [&](double x, double y, bool (*colour)(uint32_t)) {
        return zt::WaitUntil([&] { return near(window, x, y, colour); }, 3000);
    };
    EXPECT_TRUE(shows(68, 76, IsRed)) << std::hex << at(window, 68, 76);
    EXPECT_TRUE(shows(97, 88, IsPolygonOff)) << std::hex << at(window, 97, 88);
    EXPECT_FALSE(near(window, 38, 76, IsRed)) << std::hex << at(window, 38, 76);

    // The west line's count, "Count: N" at its arrow's tip (10.4 % from the left, at half height;
    // the areas file gives the arrow): each read of the window is matched with the text of every
    // N, drawn with the same OpenCV calls into the picture and scaled to the window, and the
    // nearest N is what the window shows. It moves on with the line's count, a frame or two late
    // at most, and never otherwise.
    const cv::Point tip(static_cast<int>(10.4 * manifest.width / 100), manifest.height / 2);
    const cv::Rect text(tip.x, tip.y - 30, 213, 36);  // picture pixels: the text is drawn at one size
    const double k = GetParam().windowScale;
    const cv::Rect seen(static_cast<int>(text.x * k), static_cast<int>(text.y * k), static_cast<int>(text.width * k),
                        static_cast<int>(text.height * k));
    std::vector<cv::Mat> references;
    for (int n = 0; n < 10; ++n) {
        cv::Mat picture(manifest.height, manifest.width, CV_8UC1, cv::Scalar(0));
        cv::putText(picture, "Count: " + std::to_string(n), tip, cv::FONT_HERSHEY_SIMPLEX, 1.1, cv::Scalar(255), 2, cv::LINE_8);
        cv::Mat scaled;
        cv::resize(picture(text), scaled, seen.size(), 0, 0, cv::INTER_AREA);
        cv::Mat padded;
        cv::copyMakeBorder(scaled > 127, padded, 3, 3, 3, 3, cv::BORDER_CONSTANT, cv::Scalar(0));
        references.push_back(padded);
    }
    auto shown = [&](const std::vector<uint32_t>& region) {
        cv::Mat mask(seen.size(), CV_8UC1);
        for (int i = 0; i < seen.area(); ++i) mask.data[i] = IsCyan(region[size_t(i)]) ? 255 : 0;
        int best = -1, bestDiff = seen.area() + 1;
        // Scaled and sampled again, the text may lie a pixel or two from where it is computed.
        for (int n = 0; n < int(references.size()); ++n)
            for (int dy = 0; dy <= 6; ++dy)
                for (int dx = 0; dx <= 6; ++dx) {
                    const int d = cv::countNonZero(mask != references[size_t(n)](cv::Rect(cv::Point(dx, dy), seen.size())));
                    if (d < bestDiff) best = n, bestDiff = d;
                }
        return best;
    };
    std::set<int> counts;
    int lastShown = 0, boxesSeen = 0, laterThanTheCount = 0;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(1000.0 * manifest.frames / manifest.fps) - 1500);
    while (std::chrono::steady_clock::now() < end) {
        auto before = imageProcessing->snapshot(kCam);
        std::vector<uint32_t> region;
        ASSERT_TRUE(window.region(seen.x, seen.y, seen.width, seen.height, region));
        auto snap = imageProcessing->snapshot(kCam);
        ASSERT_TRUE(before && snap);
        auto count = [](const AnalyticsSnapshot& s) {
            for (const auto& a : s.areas)
                if (a.id == 1006) return a.crossing_count;
            return -1;
        };
        counts.insert(count(*snap));
        const int n = shown(region);
        EXPECT_GE(n, lastShown) << "the count went back";
        EXPECT_LE(n, count(*snap)) << "the text ran ahead of the count";
        if (n < count(*before)) ++laterThanTheCount;
        lastShown = std::max(lastShown, n);
        // A box edge: blue at the left side of a detected person's or truck's box.
        for (const auto& r : snap->results)
            if (r.visible && (r.class_id == 0 || r.class_id == 7)) {
                uint32_t rgb = 0;
                for (int dx = -2; dx <= 2; ++dx)
                    if (window.pixel(static_cast<int>(r.x * k) + dx, static_cast<int>((r.y + r.height / 2) * k), rgb) &&
                        IsBlue(rgb)) {
                        ++boxesSeen;
                        break;
                    }
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(boxesSeen, 0);
    EXPECT_GE(counts.size(), 2u) << "the line counted while it was watched";
    // A crossing just before the last read shows on a later frame.
    EXPECT_TRUE(zt::WaitUntil([&] {
        std::vector<uint32_t> region;
        return window.region(seen.x, seen.y, seen.width, seen.height, region) && shown(region) >= *counts.rbegin();
    }, 2000)) << "the last count reached the window";
    EXPECT_LE(laterThanTheCount, int(counts.size()) * 3) << "the text follows the count within a few reads";

    // Paused analytics: the next frames come without any overlay.
    CameraWrapper::UpdateIsPauseThread(true);
    EXPECT_TRUE(zt::WaitUntil([&] { return !near(window, 53, 55, IsRed) && !near(window, 68, 76, IsRed); }, 3000));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverlayWindow,
                         ::testing::Values(WindowCase{"PictureSize", "", 1.0},
                                           WindowCase{"FullHdInAHalfSizeWindow", "--size 1920x1080", 0.5}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
