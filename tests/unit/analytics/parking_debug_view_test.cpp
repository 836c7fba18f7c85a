// The parking pass's debug view: the window it shows for a debug camera, drawn on a copy so that
// the scene images and the crops sent outside stay clean; a real window under an X display, and
// none (and no abort) without one.
#include <cstdlib>

#include "ParkingPassSupport.h"
#include "support/RecordingWindowSink.h"

using namespace pp;

namespace {

const Scene kParked{{CarPlate()}, {Car(), {400, 250, 150, 120, 3}}};

// Pixels of image near the colour (BGR), within 60 per channel.
int Count(const cv::Mat& image, cv::Vec3b colour) {
    int n = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - colour[0]) < 60 && std::abs(p[1] - colour[1]) < 60 && std::abs(p[2] - colour[2]) < 60) ++n;
        }
    return n;
}

class DebugView : public ParkingFixture {
protected:
    void SetUp() override {
        ParkingFixture::SetUp();
        SetDebugWindowSink(&sink);
        GlobalProvider::DebugCamera = true;
        GlobalProvider::DebugCameraIds = ",2,6,";
    }
    void TearDown() override {
        SetDebugWindowSink(nullptr);
        ParkingFixture::TearDown();
    }
    RecordingSink sink;
};

TEST_F(DebugView, ShowsTheDrawingInItsWindowAndNowhereElse) {
    Bind({LeftLot()});
    Passes(6, kParked);
    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 6u) << "one view per pass";
    for (const auto& s : shown) {
        EXPECT_EQ(s.name, "detectParkingLotMat");
        EXPECT_EQ(s.image.size(), cv::Size(594, 324));
        EXPECT_EQ(s.waitMs, 5);
    }
    const cv::Mat& view = shown.back().image;
    EXPECT_GT(Count(view, {255, 255, 0}), 100) << "the vehicle with its plate";
    EXPECT_GT(Count(view, {255, 0, 0}), 100) << "the plate in the lot and the object without plate";
    EXPECT_EQ(frame.at<cv::Vec3b>(170, 150), cv::Vec3b(90, 110, 130)) << "the frame is not drawn into";
    // The scene image of the entry: only its own blue box, no cyan and nothing on the plate.
    const auto entered = parking_events();
    ASSERT_EQ(entered.size(), 1u);
    const cv::Mat scene = Decode(entered[0].record->image);
    EXPECT_EQ(Count(scene, {255, 255, 0}), 0);
    const cv::Vec3b plateEdge = scene.at<cv::Vec3b>(170, 150);
    EXPECT_NEAR(plateEdge[0], 90, 4);
    EXPECT_NEAR(plateEdge[1], 110, 4);
}

TEST_F(DebugView, TheCropSentOutsideIsClean) {
    store.setting->anotherServerVASetting->DetectPlateByAnotherServer = true;
    store.setting->anotherServerVASetting->ServerAddress = "10.0.0.9";
    cv::Mat crop;
    events.set_responder([&crop](uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
        if (auto* r = d1.get<Zelmor_ALPR_Core::ExAnalyzeResultCS>(); r && msg == DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC)
            crop = Decode(r->countryCode);
    });
    Bind({LeftLot()});
    Passes(6, kParked);
    ASSERT_FALSE(crop.empty());
    EXPECT_EQ(Count(crop, {90, 110, 130}), crop.rows * crop.cols) << "nothing but the frame's own pixels";
}

TEST_F(DebugView, OnlyForTheCamerasListed) {
    GlobalProvider::DebugCameraIds = ",16,";
    Bind({LeftLot()});
    Passes(2, kParked);
    GlobalProvider::DebugCameraIds = ",6,";
    GlobalProvider::DebugCamera = false;
    Passes(2, kParked);
    EXPECT_TRUE(sink.shown().empty());
}

// The desktop windows themselves.
class DesktopView : public ParkingFixture {
protected:
    void SetUp() override {
        ParkingFixture::SetUp();
        GlobalProvider::DebugCamera = true;
        GlobalProvider::DebugCameraIds = ",6,";
    }
};

TEST_F(DesktopView, AWindowUnderAnXDisplay) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the desktop toolkit is not built with the sanitizers";
#endif
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    Bind({LeftLot()});
    std::pair<int, int> size;
    EXPECT_TRUE(zt::WaitUntil(
        [&] {
            // The toolkit maps a window before it takes the picture's size.
            Pass(kParked);
            auto seen = zt::ViewableWindows({"detectParkingLotMat"});
            if (seen.count("detectParkingLotMat")) size = seen["detectParkingLotMat"];
            return size == std::pair<int, int>(594, 324);
        },
        20000));
    EXPECT_EQ(size, (std::pair<int, int>(594, 324)));
}

TEST_F(DesktopView, WithoutADisplayOneLineAndNoAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the windows untouched
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            Bind({LeftLot()});
            Passes(6, kParked);
            const std::string log = zt::ReadLog();
            const bool said = log.find("debug windows: no X display, the debug views are not shown") != std::string::npos;
            std::exit(said && events.count(PARKING_LOT) == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
