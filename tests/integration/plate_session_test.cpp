// Plate recognition end to end: a generated gate-camera video played through the client
// operations with plate detection and the real plate engine.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/VASetting.h"
#include "store/CameraProvider.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "live/StoreAccess.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

std::string Compact(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '-' && c != '.' && c != ' ') out += c;
    return out;
}

TEST(PlateSession, AVehicleThroughTheGateGivesOneSessionAndATrackOfItsPlate) {
    zt::TempDir tmp;
    const std::string video = tmp.file("gate.mp4");
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    // Only test data: the generator is not what is checked here, also under a sanitizer.
    ASSERT_EQ(zt::Run("TSAN_OPTIONS=exitcode=0 " + bin + "/zelmor sample " + video + " --vehicles 1 --no-audio --seed 11 >/dev/null 2>&1"), 0);
    std::ifstream manifest(video + ".json");
    std::stringstream text;
    text << manifest.rdbuf();
    std::smatch m;
    const std::string json = text.str();
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"text\": \"([^\"]+)\"")));
    const std::string expected = Compact(m[1]);

    zt::UseTestSettings(tmp.path(), true);
    GlobalProvider::IsVietnamCountryCode = true;
    const int cam = 40;
    VASetting setting;
    setting.VAIndex = 0;
    setting.EnablePlateDetect = true;
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);

    // The player reads the camera's slot through its store adapter.
    auto overrides = std::make_shared<live::StoreAccess::Overrides>();
    overrides->getVASetting = [cam](int id) -> std::optional<live::VASettingView> {
        live::VASettingView v;
        if (id == cam) {
            v.VAIndex = 0;
            v.UseLocalVA = true;
            v.VAProcessingTimeMS = 100;
        }
        return v;
    };
    live::StoreAccess::SetOverrides(overrides);

    zt::EventRecorder events;
    events.plateDetect = true;
    if (!CameraWrapper::InitializeLib(true, false)) {
        CameraWrapper::Exit();
        GTEST_SKIP() << "the plate engine could not be set up: " << simpleLPR->GetLastError();
    }
    // The analysis keeps what it is handed, so the test can read the track.
    alprCore->analyticsALPRResult.isPauseAnalytics = true;
    // Served live (at its own pace) with three seconds of empty road added at the end, so the
    // session has ended before the stream does.
    const int port = zt::FreePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gate.ts";
    zt::ChildProcess server({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", video, "-vf",
                             "tpad=stop_mode=clone:stop_duration=3", "-c:v", "libx264", "-preset", "ultrafast",
                             "-f", "mpegts", "-listen", "1", url});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    CameraWrapper::Play(cam, "gate", url, false, true, false, false, 0, 1);

    std::vector<int32_t> motion;
    for (const zt::Event& e : events.events_of(cam))
        if (e.msg == CAMERA_MOTIONING) motion.push_back(e.v2);
    EXPECT_EQ(motion, (std::vector<int32_t>{0, 1}));

    int copies = 0, matching = 0, readings = 0;
    {
        SmartLocker g(AlprStore::vaAnalyticsLock());
        for (const auto& r : alprCore->analyticsALPRResult.resultQueue) {
            if (r->isEndMarker || r->cameraId != cam) continue;
            ++copies;
            for (int i = 0; i < r->resultCount; ++i, ++readings)
                if (Compact(r->results[i].licensePlate) == expected) ++matching;
        }
        alprCore->analyticsALPRResult.resultQueue.clear();
    }
    alprCore->analyticsALPRResult.isPauseAnalytics = false;  // for the cases that follow in this process
    CameraWrapper::Exit();
    live::StoreAccess::SetOverrides(nullptr);
    GlobalProvider::IsVietnamCountryCode = false;
    EXPECT_GE(copies, 1);
    EXPECT_GE(matching, 3) << "of " << readings << " readings, expected " << expected;
    EXPECT_GE(matching * 2, readings) << "expected " << expected;
}

}  // namespace
