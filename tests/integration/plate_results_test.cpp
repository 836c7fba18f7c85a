// Plate results end to end: generated gate-camera videos (vehicles with Vietnamese or Philippine
// plates driving in and out) played through the client operations with plate detection and the
// real plate engine, from a file and over a local RTSP server. Every vehicle must give exactly one
// plate result with its text and direction, and snapshots that show its plate.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alpr/LicensePlateRecognitionResult.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/VASetting.h"
#include "store/CameraProvider.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;

namespace {

enum class Via { File, Rtsp };

struct PlateCase {
    const char* name;
    const char* country;  // "vn" or "ph"
    int vehicles;
    unsigned seed;
    Via via;
};

std::ostream& operator<<(std::ostream& os, const PlateCase& c) { return os << c.name; }

struct Vehicle {
    std::string text;  // as the reader reports it
    bool in = true;
};

// The vehicles of a generated sample, in order, and the video's length in seconds.
std::vector<Vehicle> ReadManifest(const std::string& path, double& duration) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    std::vector<Vehicle> out;
    std::regex vehicle(R"re("text": "([^"]*)", "direction": "(in|out)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), vehicle); it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[1].str(), (*it)[2].str() == "in"});
    std::smatch m;
    duration = std::regex_search(text, m, std::regex(R"re("duration": ([0-9.]+))re")) ? std::stod(m[1]) : 0;
    return out;
}

std::string Compact(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '-' && c != '.' && c != ' ' && c != '\n') out += c;
    return out;
}

// Snapshot paths are relative to the base folder unless absolute.
std::string SnapshotFile(const std::optional<std::string>& p) {
    if (!p || p->empty()) return {};
    return (*p)[0] == '/' ? *p : platform::BaseFolder() + *p;
}

// What the plate engine reads in a plate snapshot (compacted readings). The snapshot is cut close
// around the plate; the engine looks for plates in a scene, so the crop is read set in a plain
// surround of its own size.
std::vector<std::string> ReadBack(const cv::Mat& crop) {
    std::vector<std::string> out;
    cv::Mat scene;
    const int pad = std::max(crop.cols, crop.rows) / 2;
    cv::copyMakeBorder(crop, scene, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(60, 60, 60));
    SimpleLPR_API::AnalyzeReadings r = simpleLPR->Analyze(SimpleLPR_API::MakeGrey(scene, false));
    if (!r) return out;
    for (int i = 0; i < SimpleLPR_API::kAnalyzeCount; ++i)
        if (r[i].licensePlate[0]) out.push_back(Compact(r[i].licensePlate));
    return out;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "nothing" : s;
}

using Clock = std::chrono::steady_clock;

class PlateResults : public ::testing::TestWithParam<PlateCase> {};

TEST_P(PlateResults, OneResultPerVehicleWithItsTextDirectionAndPlateSnapshots) {
    const PlateCase& c = GetParam();
    zt::TempDir tmp;
    const std::string video = tmp.file("gate.mp4");
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    ASSERT_EQ(zt::Run(bin + "/zelmor sample " + video + " --country " + c.country + " --vehicles " +
                      std::to_string(c.vehicles) + " --seed " + std::to_string(c.seed) + " --no-audio" + zt::RealTimeSampleFlags() + " >/dev/null 2>&1"),
              0);
    double duration = 0;
    const std::vector<Vehicle> expected = ReadManifest(video + ".json", duration);
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.vehicles));
    ASSERT_GT(duration, 0);

    std::unique_ptr<zt::RtspFileServer> rtsp;
    std::string url = video;
    if (c.via == Via::Rtsp) {
        rtsp = std::make_unique<zt::RtspFileServer>(video);
        ASSERT_TRUE(rtsp->ok());
        url = rtsp->url();
    }

    zt::UseTestSettings(tmp.path(), true);
    GlobalProvider::IsVietnamCountryCode = std::string(c.country) == "vn";
    GlobalProvider::IsPhilipinCountryCode = std::string(c.country) == "ph";
    const int cam = 0;
    VASetting setting;
    setting.EnablePlateDetect = true;
    setting.VAIndex = 0;
    setting.InMotionDirection = true;  // moving down the picture is driving in
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    GlobalProvider::cameraProvider->SetIsPlaying(cam, true);

    zt::EventRecorder events;
    events.plateDetect = true;
    CSharpWrapper::InitAll(true, false);
    if (simpleLPR->IsError()) {
        CSharpWrapper::Exit();
        GTEST_SKIP() << "the plate engine could not be set up: " << simpleLPR->GetLastError();
    }

    std::atomic<bool> played{false};
    std::thread player([&] {
        CameraWrapper::Play(cam, "gate", url, false, true, false, true, 0, 1);
        played = true;
    });

    // Sessions opened and closed, and the moment anything about the plates last changed.
    auto sessions = [&](int& open, int& closed) {
        open = closed = 0;
        for (const zt::Event& e : events.events_of(cam))
            if (e.msg == CAMERA_MOTIONING) ++(e.v2 == 0 ? open : closed);
    };
    int lastOpen = 0, lastClosed = 0;
    size_t lastPlates = 0;
    Clock::time_point lastChange = Clock::now();
    auto settled = [&](std::chrono::milliseconds quiet) {
        int open, closed;
        sessions(open, closed);
        const size_t plates = events.plates().size();
        if (open != lastOpen || closed != lastClosed || plates != lastPlates) {
            lastOpen = open, lastClosed = closed, lastPlates = plates;
            lastChange = Clock::now();
        }
        return open == closed && Clock::now() - lastChange >= quiet;
    };

    // A file's play ends with the file. A stream's end is not always seen by the player: once every
    // vehicle has been reported and the stream's length has passed quietly, the camera is stopped.
    const auto start = Clock::now();
    const auto streamed = std::chrono::milliseconds(static_cast<int64_t>(duration * 1000) + 3000);
    const int bound = static_cast<int>(duration * 6000) + 60000;
    zt::WaitUntil(
        [&] {
            const bool done = settled(std::chrono::seconds(3));
            if (played.load()) return true;
            return c.via == Via::Rtsp && done && Clock::now() - start >= streamed &&
                   events.plates().size() >= expected.size();
        },
        bound);
    const bool endedByItself = played.load();
    if (!played.load()) CameraWrapper::Stop(cam);
    player.join();
    // The last vehicle's result may still be on its way.
    zt::WaitUntil([&] { return settled(std::chrono::seconds(3)); }, 30000);

    if (c.via == Via::File) {
        EXPECT_TRUE(endedByItself) << "the file's play did not end within " << bound << " ms";
    }
    const std::vector<LicensePlateRecognitionResult> results = events.plates();
    int open, closed;
    sessions(open, closed);
    EXPECT_EQ(open, closed) << "plate sessions still open";
    EXPECT_EQ(results.size(), expected.size()) << "one plate result per vehicle";
    for (size_t i = 0; i < results.size(); ++i) {
        const LicensePlateRecognitionResult& r = results[i];
        const std::string got = r.licensePlateNumber.value_or("");
        SCOPED_TRACE("result " + std::to_string(i + 1) + " (" + got + (r.inDirection ? " in" : " out") + ")");
        EXPECT_EQ(r.cameraId, cam);
        if (i < expected.size()) {
            EXPECT_EQ(got, expected[i].text) << "vehicle " << i + 1;
            EXPECT_EQ(r.inDirection, expected[i].in) << "vehicle " << i + 1 << " drives "
                                                     << (expected[i].in ? "in" : "out");
        }
        EXPECT_FALSE(r.notFoundPlate);
        const cv::Mat full = cv::imread(SnapshotFile(r.fullImgPath));
        EXPECT_FALSE(full.empty()) << "main snapshot " << r.fullImgPath.value_or("(none)");
        EXPECT_GE(full.cols, 640);
        const cv::Mat crop = cv::imread(SnapshotFile(r.plateImgPath));
        EXPECT_FALSE(crop.empty()) << "plate snapshot " << r.plateImgPath.value_or("(none)");
        if (crop.empty() || i >= expected.size()) continue;
        EXPECT_LT(crop.cols, full.cols);
        EXPECT_GE(crop.cols, 40);
        EXPECT_GE(crop.rows, 20);
        const std::vector<std::string> readings = ReadBack(crop);
        EXPECT_NE(std::find(readings.begin(), readings.end(), Compact(expected[i].text)), readings.end())
            << "the plate snapshot reads as " << Join(readings) << ", expected " << expected[i].text;
    }

    CSharpWrapper::Exit();
    GlobalProvider::IsVietnamCountryCode = false;
    GlobalProvider::IsPhilipinCountryCode = false;
}

// Vietnamese samples: the first two vehicles carry one-line plates (in, then out), the third a
// two-line plate (in). Philippine samples: one vehicle in, one out. The engine reads these seeds'
// plates alike from every distance, so a result does not hang on which frames reach it, which load
// decides. (It reads some plates weakly from most distances, where the text choice follows the
// confidence of single readings: the text-choice cases show that.)
const PlateCase kCases[] = {
    {"VietnamFile", "vn", 3, 5, Via::File},
    {"PhilippineFile", "ph", 2, 2, Via::File},
    {"EmptyRoadFile", "vn", 0, 1, Via::File},
    {"VietnamRtsp", "vn", 3, 8, Via::Rtsp},
    {"PhilippineRtsp", "ph", 2, 4, Via::Rtsp},
    {"EmptyRoadRtsp", "vn", 0, 2, Via::Rtsp},
};

INSTANTIATE_TEST_SUITE_P(Gate, PlateResults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlateCase>& i) { return std::string(i.param.name); });

}  // namespace
