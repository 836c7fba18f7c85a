// Outside recognition end to end: generated gate videos played through the client operations with
// the real plate engine, on a camera whose plates go to an outside service (an address: event 5)
// or in the Japan mode (event 104). A double of the service answers each image from a thread of its
// own after a short delay; every vehicle must give one plate result whose best reading carries the
// answer given for its plate session.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpr/LicensePlateRecognitionResult.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "client/CameraWrapper.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/OutsideServiceDouble.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;
using Zelmor_ALPR_Core::DetectOtherServerVAParams;
using Zelmor_ALPR_Core::RecognitionResultFromOtherServer;

namespace {

using zt::AnswerText;
using zt::ServiceDouble;

// One generated video and how the service behaves for it; answers switches the double on or off,
// and with it the quiet time and the set of checks the test uses.
struct OutsideCase {
    const char* name;
    const char* country;
    bool japan;  // the Japan mode without an address, else an address
    int vehicles;
    bool answers;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const OutsideCase& c) { return os << c.name; }

class OutsideEndToEnd : public ::testing::TestWithParam<OutsideCase> {
protected:
    // The two country flags are global and outlive a test, so they are cleared here, which also
    // runs after a failed assertion or a skip.
    void TearDown() override {
        GlobalProvider::IsJapaneseCountryCode = false;
        GlobalProvider::IsVietnamCountryCode = false;
    }
};

TEST_P(OutsideEndToEnd, OneResultPerVehicleCarryingTheServicesAnswer) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    const OutsideCase& c = GetParam();
    zt::TempDir tmp;
    const std::string video = tmp.file("gate.mp4");
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    ASSERT_EQ(zt::Run(bin + "/zelmor sample " + video + " --country " + c.country + " --vehicles " +
                      std::to_string(c.vehicles) + " --seed 3 --no-audio >/dev/null 2>&1"),
              0);
    const std::vector<bool> expected = zt::SampleDirections(video + ".json");
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.vehicles));

    zt::UseTestSettings(tmp.path(), true);
    // Exactly one of the two country flags is set in each case, so a value left from an earlier
    // case cannot mix the modes.
    GlobalProvider::IsJapaneseCountryCode = c.japan;
    GlobalProvider::IsVietnamCountryCode = !c.japan;
    const int cam = 0;
    VASetting setting;
    setting.EnablePlateDetect = true;
    setting.VAIndex = 0;
    setting.InMotionDirection = true;
    // In the Japan mode the setting keeps its defaults here: no address is given and the global
    // flag alone selects the outside reading.
    if (!c.japan) {
        setting.anotherServerVASetting->DetectPlateByAnotherServer = true;
        setting.anotherServerVASetting->ServerAddress = "192.0.2.1:8080";
    }
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    GlobalProvider::cameraProvider->SetIsPlaying(cam, true);

    // The hook holds a reference to the double, so the double is declared before the recorder:
    // locals are destroyed in reverse order and the recorder goes first. The hook is in place
    // before the library starts, so the first image already reaches it.
    ServiceDouble service(c.answers, 40);
    zt::EventRecorder events;
    events.plateDetect = true;
    events.hook = [&service](uint32_t msg, const ClientObject& d1) { service.on_event(msg, d1); };
    CSharpWrapper::InitAll(true, false);
    // The library has been initialised by now, so the skip has to shut it down first.
    if (simpleLPR->IsError()) {
        CSharpWrapper::Exit();
        GTEST_SKIP() << "the plate engine could not be set up: " << simpleLPR->GetLastError();
    }
    CameraWrapper::Play(cam, "gate", video, false, true, false, true, 0, 1);

    // The last vehicle's result comes after its session closed (an unanswered one 15 s later).
    auto sessionsClosed = [&] {
        // A motion event with v2 equal to 0 counts as an opening, one with another value as a
        // closing. The counts are also equal before the first vehicle and between two vehicles, so
        // this alone does not show that the video is over.
        int open = 0, closed = 0;
        for (const zt::Event& e : events.events_of(cam))
            if (e.msg == CAMERA_MOTIONING) ++(e.v2 == 0 ? open : closed);
        return open == closed;
    };
    size_t lastPlates = 0;
    auto lastChange = std::chrono::steady_clock::now();
    // An unanswered result can come 15 s after its session closed; 18 s leaves 3 s on top, the
    // same margin as in the answered cases.
    const auto quiet = std::chrono::seconds(c.answers ? 3 : 18);
    // The outcome of the wait is not checked: if the limit passes, the assertions below judge
    // whatever has arrived.
    zt::WaitUntil(
        [&] {
            const size_t plates = events.plates().size();
            // Both assignments belong to the if, so each new plate restarts the quiet time.
            if (plates != lastPlates) lastPlates = plates, lastChange = std::chrono::steady_clock::now();
            return sessionsClosed() && std::chrono::steady_clock::now() - lastChange >= quiet;
        },
        60000);

    const std::vector<ServiceDouble::Image> images = service.images();
    // Without an image the loop below would pass having checked nothing.
    ASSERT_FALSE(images.empty());
    for (const ServiceDouble::Image& im : images) {
        SCOPED_TRACE("request " + std::to_string(im.params.detectionIndex));
        EXPECT_EQ(im.code, static_cast<uint32_t>(c.japan ? DETECT_PLATE_BY_LPR_SERVER
                                                         : DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA));
        EXPECT_EQ(im.params.cameraId, cam);
        ASSERT_FALSE(im.size.empty()) << "the image is not a JPEG";
        if (c.japan) {
            // This must stop the test on failure, since the next line dereferences the rectangle.
            ASSERT_TRUE(im.params.rect.has_value());
            EXPECT_EQ(im.size, cv::Size(im.params.rect->Width, im.params.rect->Height));
            EXPECT_GT(im.params.matIndex, 0);
        } else {
            EXPECT_FALSE(im.params.rect.has_value());
            // Five plate widths and heights around the plate, inside the picture.
            EXPECT_LT(im.size.width, 1280);
            EXPECT_LT(im.size.height, 720);
        }
    }

    const std::vector<LicensePlateRecognitionResult> results = events.plates();
    if (c.answers) {
        // Results are matched to vehicles by position, so the sizes must agree before expected[i]
        // is read.
        ASSERT_EQ(results.size(), expected.size()) << "one plate result per vehicle";
        for (size_t i = 0; i < results.size(); ++i) {
            const LicensePlateRecognitionResult& r = results[i];
            SCOPED_TRACE("vehicle " + std::to_string(i + 1));
            EXPECT_TRUE(r.useOtherServerVA);
            EXPECT_FALSE(r.notFoundPlate);
            EXPECT_EQ(r.inDirection, expected[i]);
            ASSERT_TRUE(r.analyzeResults.has_value());
            ASSERT_GE(r.bestIndex, 0);
            ASSERT_LT(r.bestIndex, static_cast<int32_t>(r.analyzeResults->size()));
            const AnalyzeResultCS& best = *(*r.analyzeResults)[r.bestIndex];
            const std::string text = best.licensePlate.value_or("");
            // Searching backwards from position 0 can only match at the start. For session 7 the
            // text must begin with "S7T"; the closing T keeps session 1 from matching "S12T".
            EXPECT_EQ(text.rfind("S" + std::to_string(r.detectedSessionId) + "T", 0), 0u) << text;
            // A text shorter than four characters is compared whole; without the guard the
            // unsigned subtraction would wrap and substr would throw.
            EXPECT_EQ(text.substr(text.size() >= 4 ? text.size() - 4 : 0), "1234") << text;
        }
    } else {
        // Unanswered: each copy waits its 15 s, then is analysed with what it has, and no answer
        // text can appear.
        const std::string log = zt::ReadLog();
        EXPECT_NE(log.find("Remove analysis "), std::string::npos);
        EXPECT_NE(log.find(", because waiting for the server to detect lpr it takes too long"), std::string::npos);
        // The number of results is left open here: none at all passes, but one that does arrive
        // must be marked as having no plate.
        for (const LicensePlateRecognitionResult& r : results) {
            EXPECT_TRUE(r.notFoundPlate);
        }
    }
    CSharpWrapper::Exit();
}

const OutsideCase kCases[] = {
    {"VietnamWithAddress", "vn", false, 3, true},
    {"JapanMode", "jp", true, 3, true},
    {"JapanModeUnanswered", "jp", true, 1, false},
};

// The case name becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Gate, OutsideEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutsideCase>& i) { return std::string(i.param.name); });

}  // namespace
