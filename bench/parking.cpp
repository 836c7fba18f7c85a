// The parking pass as it ships: 1, 4 and 8 cameras play the parking sample from its file in real
// time, with its slots, through CameraWrapper::Play, the real module with the scene detectors and
// the real plate engine; a client accepts every reading. Each pass (the whole-frame plate reading,
// the vehicles, the slots and their events) is timed by the camera's record. The reference, in the
// same run, is the plate engine's parking processor reading one frame of the sample (every car
// parked) alone, over and over: engine_lock lets one camera read at a time, so with many cameras a
// pass also waits for the others' readings.
// Figures per camera count: median pass time, with the 95th percentile and the longest pass in the
// note; target: every pass fits the slots' 1000 ms period with 8 cameras. The first pass of each
// camera (its detector's first run) is left out.
//
// Each measurement runs in a fresh process (this program again, with --child).
//
//   parking --video parking.mp4 --models DIR [--cameras 1,4,8] [--base DIR]
//           (the slots are parking.mp4.areas.json)
#include "BenchAreas.h"
#include "BenchCommon.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alpr/SimpleLPR_API.h"
#include "analytics/AnalyticsEventRecords.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"

namespace {

using Options = bench::SampleOptions;  // child "pass" or "engine"

void Accept(uint32_t msg, const ClientObject&, const ClientObject& d2, int32_t, int32_t v2) {
    if (msg == PARKING_LOT && v2 == 1)
        if (auto* answer = d2.get<CSWrapperReturnResult>()) answer->boolValue = true;
}

void PrintTimes(const std::vector<double>& ms) {
    for (size_t i = 0; i < ms.size(); ++i) std::printf("%s%.2f", i ? "," : "", ms[i]);
    std::printf("\n");
}

// Prints the pass times in milliseconds, comma-separated.
int RunPasses(const Options& o, int cameras) {
    platform::SetBaseFolder(o.base);
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    GlobalProvider::IsVietnamCountryCode = true;
    std::vector<WatchArea> areas;
    if (!SetUpAreaCameras("parking", o.video, o.models, cameras, areas)) return 1;
    SetCSWrapperFuntion(&Accept);
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, true);
    std::vector<std::thread> players;
    for (int cam = 0; cam < cameras; ++cam)
        players.emplace_back([&, cam] {
            Zelmor_ALPR_Core::CameraWrapper::Play(cam, "lot" + std::to_string(cam), o.video, false, false, false, true, 0, 1);
        });
    // A pass ends before the camera's next one starts: at each new start, the last pass's time is read.
    std::atomic<bool> done{false};
    std::vector<double> times;
    std::thread poller([&] {
        std::vector<uint64_t> seen(static_cast<size_t>(cameras), 0);
        auto look = [&](bool last) {
            for (int cam = 0; cam < cameras; ++cam) {
                DetectResultCameraData* data = imageProcessing->camera_data(cam);
                if (!data) continue;
                const uint64_t passes = data->parking_passes.load();
                uint64_t& before = seen[static_cast<size_t>(cam)];
                const uint64_t ended = last ? passes : (passes ? passes - 1 : 0);
                // The first pass of a camera is its detector's first run.
                if (ended > before && ended >= 2) times.push_back(data->parking_pass_us.load() / 1000.0);
                before = std::max(before, ended);
            }
        };
        while (!done.load()) {
            look(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        look(true);
    });
    for (auto& t : players) t.join();
    done = true;
    poller.join();
    Zelmor_ALPR_Core::CameraWrapper::Exit();
    SetCSWrapperFuntion(nullptr);
    PrintTimes(times);
    return 0;
}

// Prints the engine's reading times of one frame, in milliseconds.
int RunEngine(const Options& o) {
    platform::SetBaseFolder(o.base);
    GlobalProvider::IsVietnamCountryCode = true;
    cv::VideoCapture in(o.video);
    cv::Mat frame;
    // A frame with every car parked: the one after the passing car has gone.
    in.set(cv::CAP_PROP_POS_MSEC, 10000);
    if (!in.read(frame) || frame.empty()) {
        std::fprintf(stderr, "parking: cannot read a frame of %s\n", o.video.c_str());
        return 1;
    }
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) {
        const double t0 = bench::NowSeconds();
        if (simpleLPR->AnalyzeFromMat2(frame)) simpleLPR->GetResult2();
        if (i) times.push_back((bench::NowSeconds() - t0) * 1000.0);  // the first read sets the processor up
    }
    Zelmor_ALPR_Core::CameraWrapper::Exit();
    PrintTimes(times);
    return 0;
}

std::vector<double> Measure(const Options& o, const char* kind, int cameras, bool& ok) {
    std::vector<double> out;
    const std::string text = bench::RunSampleChild(o, kind, cameras, ok);
    std::stringstream ss(text);
    std::string v;
    while (std::getline(ss, v, ',')) {
        if (v.find_first_of("0123456789") == std::string::npos) continue;
        out.push_back(std::stod(v));
    }
    ok = ok && !out.empty();
    return out;
}

using bench::Quantile;

}  // namespace

int main(int argc, char** argv) {
    const Options o = bench::ParseSampleOptions(argc, argv, {"", "", "/tmp/zelmor-bench-parking", {1, 4, 8}, ""});
    if (o.video.empty() || o.models.empty() || o.cameras.empty()) {
        std::fprintf(stderr, "usage: parking --video parking.mp4 --models DIR [--cameras 1,4,8] [--base DIR]\n");
        return 2;
    }
    platform::MakeDirectories(o.base);
    if (o.child == "pass") return RunPasses(o, o.cameras.front());
    if (o.child == "engine") return RunEngine(o);

    std::vector<WatchArea> slots;
    std::string err;
    if (!ReadAreasFile(o.video + ".areas.json", slots, err)) {
        std::fprintf(stderr, "parking: %s\n", err.c_str());
        return 2;
    }
    bool ok = false;
    const std::vector<double> engine = Measure(o, "engine", 1, ok);
    if (!ok) {
        bench::Print({"parking_pass", "failed", "-", "-", "-", "no", "the engine's reference failed; see the log"});
        return 1;
    }
    const double reference = Quantile(engine, 0.5);
    int failures = 0;
    for (int n : o.cameras) {
        const std::string name = "parking_pass_" + std::to_string(n) + "cam";
        const std::vector<double> passes = Measure(o, "pass", n, ok);
        if (!ok) {
            bench::Print({name, "failed", "-", "-", "-", "no", "no pass was timed; see the log"});
            ++failures;
            continue;
        }
        const double longest = *std::max_element(passes.begin(), passes.end());
        const bool judged = n == o.cameras.back();
        bench::Result r{name, bench::Num(Quantile(passes, 0.5), 1), "ms", bench::Num(reference, 1), judged ? "<1000 each" : "-",
                        judged ? (longest < 1000 ? "yes" : "no") : "-",
                        "median pass (plates, vehicles, slots) per camera, " + std::to_string(n) +
                            " camera(s) playing the parking sample (" + std::to_string(slots.size()) + " slots); p95 " + bench::Num(Quantile(passes, 0.95), 1) +
                            " ms, longest " + bench::Num(longest, 1) + " ms over " + std::to_string(passes.size()) +
                            " passes; reference: the engine reading one frame alone (p95 " + bench::Num(Quantile(engine, 0.95), 1) + " ms)"};
        r.against = "plate engine alone, same frame";
        bench::Print(r);
    }
    return failures ? 1 : 0;
}
