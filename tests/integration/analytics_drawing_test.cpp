// The analytics overlay in a camera's X11 window: the street sample played with its areas file,
// the real module and the scene detectors. The picture passes through 4:2:0 before it is shown, so
// colours are compared by class (dominant channels with margins).
//
// Skips without a display or the scene detectors, and under the thread sanitizer (real time).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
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
bool IsRed(uint32_t c) { return R(c) > 150 && G(c) < 90 && B(c) < 90; }
bool IsBlue(uint32_t c) { return B(c) > 130 && B(c) > R(c) + 50 && B(c) > G(c) + 50; }
bool IsCyan(uint32_t c) { return G(c) > 150 && B(c) > 150 && R(c) < 110; }
// The outline colour of a polygon without behaviours: red 192, green 90, blue 13.
bool IsPolygonOff(uint32_t c) { return R(c) > 140 && G(c) > 40 && G(c) < 140 && B(c) < 70; }

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
        if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
        if (!std::filesystem::exists(kModels + "cfg/yolov4-tiny.cfg")) GTEST_SKIP() << "no scene detectors";
        video = tmp.file("street.mp4");
        ASSERT_EQ(zt::WriteStreet(video, ""), 0);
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

    static constexpr int kCam = 12;
    zt::TempDir tmp;
    std::string video;
    zt::StreetManifest manifest;
    std::vector<WatchArea> areas;
    std::future<void> play;
    int w_ = 0, h_ = 0;
};

// Samples of the window while the street plays at its own size, then with the analytics paused.
TEST_F(OverlayWindow, ZonesLinesBoxesAndCountsOnThePicture) {
    w_ = manifest.width;
    h_ = manifest.height;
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
    ASSERT_TRUE(zt::WaitUntil([&] { return IsRed(at(window, 53, 55)); }, 15000)) << std::hex << at(window, 53, 55);
    auto shows = [&](double x, double y, bool (*colour)(uint32_t)) {
        return zt::WaitUntil([&] { return colour(at(window, x, y)); }, 3000);
    };
    EXPECT_TRUE(shows(68, 76, IsRed)) << std::hex << at(window, 68, 76);
    EXPECT_TRUE(shows(97, 88, IsPolygonOff)) << std::hex << at(window, 97, 88);
    EXPECT_FALSE(IsRed(at(window, 38, 76))) << std::hex << at(window, 38, 76);

    // The west line's count, drawn right of its arrow's tip (about 10 % from the left, at half
    // height): the cyan pixels of its text take a new shape each time the count moves on, and only
    // then. Frame to frame they differ a little (4:2:0 over a moving picture); a digit, far more.
    const int tx = static_cast<int>(0.104 * w_), ty = h_ / 2 - 30, tw = w_ / 6, th = 36;
    auto differ = [](const std::vector<bool>& a, const std::vector<bool>& b) {
        int n = 0;
        for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
        return n;
    };
    std::vector<bool> shape;
    std::vector<int> countAtChange;  // the line's count each time the text took a new shape
    std::set<int> counts;
    int boxesSeen = 0;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(1000.0 * manifest.frames / manifest.fps) - 1500);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint32_t> region;
        ASSERT_TRUE(window.region(tx, ty, tw, th, region));
        auto snap = imageProcessing->snapshot(kCam);
        ASSERT_TRUE(snap);
        int count = -1;
        for (const auto& a : snap->areas)
            if (a.id == 1006) count = a.crossing_count;
        counts.insert(count);
        std::vector<bool> mask;
        for (uint32_t c : region) mask.push_back(IsCyan(c));
        if (shape.empty() || differ(shape, mask) > 120) {
            shape = mask;
            countAtChange.push_back(count);
        }
        // A box edge: blue at the left side of a detected person's or truck's box.
        for (const auto& r : snap->results)
            if (r.visible && (r.class_id == 0 || r.class_id == 7)) {
                uint32_t rgb = 0;
                for (int dx = -2; dx <= 2; ++dx)
                    if (window.pixel(r.x + dx, r.y + r.height / 2, rgb) && IsBlue(rgb)) {
                        ++boxesSeen;
                        break;
                    }
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(boxesSeen, 0);
    EXPECT_GE(counts.size(), 2u) << "the line counted while it was watched";
    EXPECT_EQ(countAtChange.size(), counts.size()) << "one shape of the text per count";
    for (size_t k = 1; k < countAtChange.size(); ++k)
        EXPECT_GT(countAtChange[k], countAtChange[k - 1]) << "the text changed without a crossing";

    // Paused analytics: the next frames come without any overlay.
    CameraWrapper::UpdateIsPauseThread(true);
    EXPECT_TRUE(zt::WaitUntil([&] { return !IsRed(at(window, 53, 55)) && !IsRed(at(window, 68, 76)); }, 3000));
}

}  // namespace
