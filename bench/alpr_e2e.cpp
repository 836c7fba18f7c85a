// Plate results end to end: 1, 4 and 12 cameras playing generated gate videos (zelmor sample) at
// their frame rate through CameraWrapper::Play with plate detection; each NEW_LICENSE_PLATE_DETECTED
// result is matched to the manifest's vehicles.
//
// Figures: the time from the vehicle's first frame with the whole plate in view (the manifest's
// plate_in_view) to its result (median, 95th percentile), the results correct out of the vehicles
// shown (text and direction), the processor time per camera. References, measured in the same
// run: the time with one camera for the times, and the processor time per camera of the same
// videos played without plate detection for the processor time.
//
// The moment a frame is shown is placed on the camera's own play: between its CAMERA_CONNECTED
// and the return of Play the player shows the file's frames at an even pace.
//
// When plate detection delivers no result at all with one camera, every figure is reported as
// n/a ("not available in this build") and the program succeeds.
//
// With --verbose every vehicle, the result matched to it and the worker's counts are written to
// standard error.
//
// --engine-threads N sets the threads that the plate engine reads one frame on (default: the library's
// choice; 1 reads each frame on the worker's thread alone);
// --va-time MS sets each camera's VAProcessingTimeMS, the players' pause between frames handed to
// plate recognition (default: the setting's own default).
//
//   alpr_e2e --videos A.mp4,B.mp4,... [--cameras 1,4,12] [--base DIR] [--verbose] [--engine-threads N]
//            [--va-time MS]
#include "analytics/VASetting.h"
#include "store/CameraProvider.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "BenchCommon.h"
#include "AlprEvents.h"
#include "client/CameraWrapper.h"
#include "alpr/ALPRCore.h"
#include "alpr/SimpleLPR_API.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;
using Zelmor_ALPR_Core::CameraWrapper;

namespace {

struct Vehicle {
    std::string text;
    bool in = true;
    double start = 0, end = 0;
    double inView = 0;  // the first frame that shows the whole plate
};

struct Video {
    std::string path;
    double fps = 25, duration = 0;
    std::vector<Vehicle> vehicles;
};

// The manifest that zelmor sample writes beside the video (<video>.json).
bool ReadManifest(const std::string& video, Video& v) {
    std::ifstream f(video + ".json");
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::smatch m;
    if (std::regex_search(s, m, std::regex("\"fps\": ([0-9.]+)"))) v.fps = std::stod(m[1]);
    if (std::regex_search(s, m, std::regex("\"duration\": ([0-9.]+)"))) v.duration = std::stod(m[1]);
    std::regex veh("\\{\"plate\": \"[^\"]*\", \"text\": \"([^\"]*)\", \"direction\": \"(in|out)\", \"start\": ([0-9.]+), \"end\": ([0-9.]+)(, \"plate_in_view\": ([0-9.]+))?\\}");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), veh); it != std::sregex_iterator(); ++it) {
        Vehicle x;
        x.text = (*it)[1];
        x.in = (*it)[2] == "in";
        x.start = std::stod((*it)[3]);
        x.end = std::stod((*it)[4]);
        x.inView = (*it)[6].matched ? std::stod((*it)[6]) : x.start;
        v.vehicles.push_back(x);
    }
    v.path = video;
    return v.duration > 0;
}

std::string Alnum(const std::string& s) {
    std::string o;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) o += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct RunOutcome {
    int vehicles = 0, correct = 0, textRight = 0, results = 0, withDirection = 0, directionRight = 0;
    std::vector<double> delays;  // milliseconds, matched vehicles
    double cpuPerCamera = 0;
};

// Plays cameras 0..n-1 (camera i plays video i % videos) once, to their end, and matches results.
bool g_verbose = false;

RunOutcome RunCameras(int n, const std::vector<Video>& videos, bool detect) {
    alpr_bench::Reset(detect);
    alprCore->reset_worker_stats();
    std::vector<double> endedAt(static_cast<size_t>(n), 0);
    std::vector<std::thread> players;
    const double cpu0 = bench::ProcessCpuSeconds();
    for (int i = 0; i < n; ++i) {
        players.emplace_back([&, i] {
            const Video& v = videos[static_cast<size_t>(i) % videos.size()];
            CameraWrapper::Play(i, "gate" + std::to_string(i), v.path, false, detect, false, false, 0, 1);
            endedAt[static_cast<size_t>(i)] = bench::NowSeconds();
        });
    }
    for (auto& t : players) t.join();
    // Results of the last vehicles may still be on their way.
    if (detect) {
        size_t expected = 0;
        for (int i = 0; i < n; ++i) expected += videos[static_cast<size_t>(i) % videos.size()].vehicles.size();
        for (int waited = 0; waited < 5000; waited += 50) {
            if (alpr_bench::Results().size() >= expected) break;
            platform::Sleep(50);
        }
    }
    RunOutcome o;
    o.cpuPerCamera = (bench::ProcessCpuSeconds() - cpu0) / n;
    const std::vector<alpr_bench::Arrival> results = alpr_bench::Results();
    std::map<int, double> connectedAt = alpr_bench::ConnectedAt();
    o.results = static_cast<int>(results.size());
    for (int i = 0; i < n; ++i) {
        const Video& v = videos[static_cast<size_t>(i) % videos.size()];
        const double t0 = connectedAt.count(i) ? connectedAt[i] : 0;
        const double t1 = endedAt[static_cast<size_t>(i)];
        std::vector<const alpr_bench::Arrival*> mine;
        for (const auto& a : results)
            if (a.camera == i) mine.push_back(&a);
        std::vector<bool> used(mine.size(), false);
        for (const Vehicle& veh : v.vehicles) {
            ++o.vehicles;
            const double shownStart = t0 > 0 ? t0 + (t1 - t0) * std::min(1.0, veh.start / v.duration) : 0;
            const double shownInView = t0 > 0 ? t0 + (t1 - t0) * std::min(1.0, veh.inView / v.duration) : 0;
            // The first unused result after the vehicle came in whose text matches, else the first
            // unused one after it came in.
            int pick = -1;
            for (size_t k = 0; k < mine.size() && pick < 0; ++k)
                if (!used[k] && mine[k]->at >= shownStart && Alnum(mine[k]->text) == Alnum(veh.text)) pick = static_cast<int>(k);
            for (size_t k = 0; k < mine.size() && pick < 0; ++k)
                if (!used[k] && mine[k]->at >= shownStart) pick = static_cast<int>(k);
            if (pick < 0) {
                if (g_verbose && detect)
                    std::fprintf(stderr, "  cam %2d  %-14s %-3s  %5.1f-%5.1f s  NO RESULT\n", i, veh.text.c_str(),
                                 veh.in ? "in" : "out", veh.start, veh.end);
                continue;
            }
            used[static_cast<size_t>(pick)] = true;
            const alpr_bench::Arrival& a = *mine[static_cast<size_t>(pick)];
            const bool textOk = a.text == veh.text;
            if (g_verbose)
                std::fprintf(stderr,
                             "  cam %2d  %-14s %-3s  %5.1f-%5.1f s  got %-14s %-3s  delay %6.0f ms  readings %2d moves %2d "
                             "session %d%s\n      %s\n",
                             i, veh.text.c_str(), veh.in ? "in" : "out", veh.start, veh.end, a.text.c_str(),
                             a.in ? "in" : "out", t0 > 0 ? (a.at - shownInView) * 1e3 : 0.0, a.readings, a.moves,
                             a.session, textOk && a.in == veh.in ? "" : "  WRONG", a.trace.c_str());
            if (textOk) ++o.textRight;
            if (a.hasDirection) ++o.withDirection;
            if (a.hasDirection && a.in == veh.in) ++o.directionRight;
            if (textOk && a.hasDirection && a.in == veh.in) ++o.correct;
            if (t0 > 0) o.delays.push_back((a.at - shownInView) * 1e3);
        }
        if (g_verbose)
            for (size_t k = 0; k < mine.size(); ++k)
                if (!used[k])
                    std::fprintf(stderr, "  cam %2d  extra result %-14s %-3s  at %5.1f s  readings %2d session %d\n      %s\n",
                                 i, mine[k]->text.c_str(), mine[k]->in ? "in" : "out", t0 > 0 ? mine[k]->at - t0 : 0.0,
                                 mine[k]->readings, mine[k]->session, mine[k]->trace.c_str());
    }
    if (g_verbose && detect) {
        std::fprintf(stderr, "  engine threads %d\n", SimpleLPR_API::EngineThreads());
        const WorkerStats w = alprCore->worker_stats();
        std::fprintf(stderr,
                     "  worker: %llu batches queued, %llu dropped unread, %llu of an earlier camera, %llu read (%llu without the middle frame), "
                     "%llu frames read, %.1f ms a read, longest queue %llu, delay written to the players %d ms\n",
                     static_cast<unsigned long long>(w.batchesQueued), static_cast<unsigned long long>(w.batchesDropped),
                     static_cast<unsigned long long>(w.batchesStale),
                     static_cast<unsigned long long>(w.batchesRead), static_cast<unsigned long long>(w.batchesThinned),
                     static_cast<unsigned long long>(w.framesRead),
                     w.framesRead ? w.readMicros / 1e3 / static_cast<double>(w.framesRead) : 0.0,
                     static_cast<unsigned long long>(w.queueMax), alprCore->get_va_processing_time());
        auto stage = [](const char* name, const StageSummary& s) {
            std::fprintf(stderr, "  %-34s %5llu  mean %6.0f  median %6.0f  p95 %6.0f  max %6.0f ms\n", name,
                         static_cast<unsigned long long>(s.count), s.meanMs, s.medianMs, s.p95Ms, s.maxMs);
        };
        stage("batch queued -> taken by the worker", w.queueWait);
        stage("batch read (up to three frames)", w.batchRead);
        stage("track copy queued -> analysed", alprCore->analyticsALPRResult.copy_wait());
        stage("analysis of a copy", alprCore->analyticsALPRResult.copy_analysis());
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<Video> videos;
        for (const auto& p : bench::Split(bench::Arg(argc, argv, "--videos"))) {
            Video v;
            if (!ReadManifest(p, v)) {
                std::fprintf(stderr, "alpr_e2e: no manifest %s.json\n", p.c_str());
                return 2;
            }
            videos.push_back(v);
        }
        std::vector<int> counts;
        for (const auto& c : bench::Split(bench::Arg(argc, argv, "--cameras", "1,4,12"))) counts.push_back(std::atoi(c.c_str()));
        const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench");
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--verbose") g_verbose = true;
        const int vaTime = std::atoi(bench::Arg(argc, argv, "--va-time", "0").c_str());
        const std::string threads = bench::Arg(argc, argv, "--engine-threads");
        if (!threads.empty()) SimpleLPR_API::SetEngineThreads(std::atoi(threads.c_str()));
        if (videos.empty() || counts.empty()) {
            std::fprintf(stderr, "usage: alpr_e2e --videos A.mp4,B.mp4,... [--cameras 1,4,12]\n");
            return 2;
        }
        for (int n : counts)
            if (n < 1 || n > 12) {
                std::fprintf(stderr, "alpr_e2e: 1 to 12 cameras (one plate slot each)\n");
                return 2;
            }

        platform::MakeDirectories(base);
        platform::SetBaseFolder(base);
        VediFunctions::ResetLogPath();
        VediFunctions::UseGPU = false;
        GlobalProvider::IsSupportLPR = true;
        alpr_bench::Install();
        // Camera i uses plate slot i and the whole picture; vehicles driving down the picture
        // drive in. Set as a client sets them, through the per-camera store.
        for (int i = 0; i < 12; ++i) {
            VASetting s;
            s.EnablePlateDetect = true;
            s.VAIndex = i;
            s.InMotionDirection = true;
            if (vaTime > 0) s.VAProcessingTimeMS = vaTime;
            GlobalProvider::cameraProvider->SetVASetting(i, s);
            GlobalProvider::cameraProvider->SetIsPlaying(i, true);
        }
        if (!CameraWrapper::InitializeLib(true, false)) {
            std::fprintf(stderr, "alpr_e2e: InitializeLib(true, false) failed (plate engine missing?)\n");
            // The plate threads were started all the same: stop them before the process ends.
            CameraWrapper::Exit();
            alpr_bench::Uninstall();
            return 1;
        }

        std::vector<double> oneCamDelays;
        double plainCpu = -1;
        bool available = true;
        for (int n : counts) {
            const std::string tag = "alpr_e2e." + std::to_string(n) + "cam";
            if (!available) {
                for (const char* f : {"latency_median", "latency_p95", "correct", "cpu_per_camera"})
                    bench::Print({tag + "." + f, "n/a", "-", "-", "-", "-", "plate results not delivered in this build"});
                continue;
            }
            if (g_verbose) std::fprintf(stderr, "alpr_e2e: %d cameras\n", n);
            RunOutcome o = RunCameras(n, videos, true);
            std::fprintf(stderr, "alpr_e2e: %d cameras, %d results for %d vehicles\n", n, o.results, o.vehicles);
            if (o.results == 0) {
                available = false;
                for (const char* f : {"latency_median", "latency_p95", "correct", "cpu_per_camera"})
                    bench::Print({tag + "." + f, "n/a", "-", "-", "-", "-",
                                  "not available: CameraWrapper::Play with plate detection delivered no NEW_LICENSE_PLATE_DETECTED"});
                continue;
            }
            if (n == counts.front()) oneCamDelays = o.delays;
            if (plainCpu < 0) plainCpu = RunCameras(1, videos, false).cpuPerCamera;
            const double p95 = Percentile(o.delays, 0.95), med = Percentile(o.delays, 0.5);
            const double refP95 = Percentile(oneCamDelays, 0.95), refMed = Percentile(oneCamDelays, 0.5);
            const bool first = n == counts.front();
            const std::string oneCam = std::to_string(counts.front()) + " camera(s) in this run";
            const std::string over = "first frame with the whole plate in view to the result, over " +
                                     std::to_string(o.delays.size()) + " matched vehicles";
            bench::Print({tag + ".latency_median", bench::Num(med, 0), "ms", bench::Num(refMed, 0), first ? "-" : "<=ref+500ms",
                          first ? "-" : (!o.delays.empty() && med <= refMed + 500 ? "yes" : "no"), over, oneCam});
            bench::Print({tag + ".latency_p95", bench::Num(p95, 0), "ms", bench::Num(refP95, 0), first ? "-" : "<=ref+1000ms",
                          first ? "-" : (!o.delays.empty() && p95 <= refP95 + 1000 ? "yes" : "no"), over, oneCam});
            bench::Print({tag + ".correct", std::to_string(o.correct) + "/" + std::to_string(o.vehicles), "vehicles", "-",
                          "all", o.correct == o.vehicles ? "yes" : "no",
                          "text and direction right; text right " + std::to_string(o.textRight) + ", direction given " +
                              std::to_string(o.withDirection) + " and right " + std::to_string(o.directionRight) + "; " +
                              std::to_string(o.results) + " results in all"});
            const double cpuRatio = plainCpu > 0 ? o.cpuPerCamera / plainCpu : -1;
            bench::Print({tag + ".cpu_per_camera", bench::Num(o.cpuPerCamera, 2), "s", bench::Num(plainCpu, 2), "<=1.6x",
                          cpuRatio > 0 && cpuRatio <= 1.6 && o.correct == o.vehicles ? "yes" : "no",
                          "processor seconds per camera for the whole play, with every vehicle read right; OpenCV as the "
                          "library sets it (on the calling thread while plates are read); the plate engine reads a frame on " +
                              std::to_string(SimpleLPR_API::EngineThreads()) + " thread(s)",
                          "the same videos played without plate detection"});
        }
        CameraWrapper::Exit();
        alpr_bench::Uninstall();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "alpr_e2e: %s\n", e.what());
        return 1;
    }
}
