// The advanced plate detector end to end: a generated Japanese gate video played through the
// client operations in the Japan mode, with the advanced detector enabled for the camera. The core
// asks for the detector's files at the first binding; the client lays them (as `zelmor
// install-advanced` does) and reports the download; from the next binding on the detector finds
// the plates instead of the engine, its "8888" readings go to the outside service double, and
// every vehicle gives one plate result carrying the service's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "alpr/ALPRCore.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/VASetting.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/OutsideServiceDouble.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;

namespace {

// The engine as the core uses it, counting its reads.
class CountingEngine : public PlateReader {
public:
    bool AnalyzeFromMat(const cv::Mat& image) override {
        ++reads;
        return simpleLPR->AnalyzeFromMat(image);
    }
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool lb) override {
        ++reads;
        return simpleLPR->AnalyzeFromMatNoise(image, lb);
    }
    PlateReadings GetResult(const ConvertOriginal* c) override { return simpleLPR->GetResult(c); }
    std::atomic<int> reads{0};
};

TEST(AdvancedDetectorEndToEnd, AfterTheInstallTheNextBindingFindsThePlatesWithTheDetector) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    zt::TempDir tmp;
    const std::string video = tmp.file("gate.mp4");
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    ASSERT_EQ(zt::Run(bin + "/zelmor sample " + video + " --country jp --vehicles 2 --seed 5 --no-audio >/dev/null 2>&1"),
              0);
    const std::vector<bool> directions = zt::SampleDirections(video + ".json");
    ASSERT_EQ(directions.size(), 2u);

    zt::UseTestSettings(tmp.path(), true);
    GlobalProvider::IsJapaneseCountryCode = true;
    const int cam = 0;
    VASetting setting;
    setting.EnablePlateDetect = true;
    setting.VAIndex = 0;
    setting.InMotionDirection = true;
    setting.anotherServerVASetting->EnableAdvancedDetectPlate = true;
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    GlobalProvider::cameraProvider->SetIsPlaying(cam, true);

    zt::ServiceDouble service(true, 40);
    std::atomic<int> downloads{0};
    zt::EventRecorder events;
    events.plateDetect = true;
    events.hook = [&](uint32_t msg, const ClientObject& d1) {
        service.on_event(msg, d1);
        if (msg == DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB) {
            ++downloads;
            if (zt::Run(bin + "/zelmor install-advanced --base " + tmp.path() + " 2>/dev/null") == 0)
                CameraWrapper::DownloadAdvancedImageProcessingLibSucces();
        }
    };
    CSharpWrapper::InitAll(true, false);
    if (simpleLPR->IsError()) {
        CSharpWrapper::Exit();
        GTEST_SKIP() << "the plate engine could not be set up: " << simpleLPR->GetLastError();
    }
    CountingEngine engine;
    alprCore->set_plate_reader(&engine);

    auto sessionsClosed = [&] {
        int open = 0, closed = 0;
        for (const zt::Event& e : events.events_of(cam))
            if (e.msg == CAMERA_MOTIONING) ++(e.v2 == 0 ? open : closed);
        return open == closed;
    };
    auto settle = [&] {
        size_t last = events.plates().size();
        auto changed = std::chrono::steady_clock::now();
        zt::WaitUntil(
            [&] {
                const size_t n = events.plates().size();
                if (n != last) last = n, changed = std::chrono::steady_clock::now();
                return sessionsClosed() && std::chrono::steady_clock::now() - changed >= std::chrono::seconds(3);
            },
            60000);
    };

    // The first binding: the files are asked for and laid; the engine reads this play.
    CameraWrapper::Play(cam, "gate", video, false, true, false, true, 0, 1);
    settle();
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_GT(engine.reads.load(), 0);
    EXPECT_FALSE(alprCore->isAdvancedReady.load());
    const size_t firstResults = events.plates().size();
    const size_t firstImages = service.images().size();

    // The next binding loads the detector: the engine reads no more.
    const int engineReads = engine.reads.load();
    CameraWrapper::Play(cam, "gate", video, false, true, false, true, 0, 1);
    settle();
    EXPECT_TRUE(alprCore->isAdvancedReady.load());
    EXPECT_EQ(engine.reads.load(), engineReads);
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_GT(service.images().size(), firstImages) << "the detector's readings were sent";

    // One result per vehicle, each of its own plate session, in the vehicle's direction and
    // carrying the service's answer for that session.
    const std::vector<LicensePlateRecognitionResult> all = events.plates();
    ASSERT_EQ(all.size() - firstResults, directions.size()) << "one plate result per vehicle";
    std::set<int32_t> sessions;
    for (size_t i = 0; i < directions.size(); ++i) {
        const LicensePlateRecognitionResult& r = all[firstResults + i];
        SCOPED_TRACE("vehicle " + std::to_string(i + 1));
        sessions.insert(r.detectedSessionId);
        EXPECT_TRUE(r.useOtherServerVA);
        EXPECT_FALSE(r.notFoundPlate);
        EXPECT_EQ(r.inDirection, directions[i]);
        ASSERT_TRUE(r.analyzeResults.has_value());
        ASSERT_GE(r.bestIndex, 0);
        ASSERT_LT(r.bestIndex, static_cast<int32_t>(r.analyzeResults->size()));
        const std::string text = (*r.analyzeResults)[r.bestIndex]->licensePlate.value_or("");
        EXPECT_EQ(text.rfind("S" + std::to_string(r.detectedSessionId) + "T", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() >= 4 ? text.size() - 4 : 0), "1234") << text;
    }
    EXPECT_EQ(sessions.size(), directions.size()) << "one plate session per vehicle";
    alprCore->set_plate_reader(nullptr);
    CSharpWrapper::Exit();
    GlobalProvider::IsJapaneseCountryCode = false;
}

}  // namespace
