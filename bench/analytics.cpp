// Per-camera analytics as they ship: 1, 4 and 12 cameras play the street sample, each streamed in
// real time by an ffmpeg HTTP server of its own like a camera, with its areas file, through CameraWrapper::Play, the real module and the detector in
// the model folder given (the scene detectors: they see the sample's markers). The reference is
// the same play without analytics in the same run.
// Figures per camera count: processor time per camera (percent of one core over the play), detect
// calls per second per camera, and the delay from the manifest's entry time of each expected zone
// event to the event (median and 95th percentile; an expected event that never came counts as
// missing), counted from the start of the camera's play (when its server starts streaming), with
// the cameras' models loaded before.
//
// Each measurement runs in a fresh process (this program again, with --child).
//
//   analytics --video street.mp4 --models DIR [--cameras 1,4,12]
//             (the areas are street.mp4.areas.json, the manifest street.mp4.json)
#include "BenchAreas.h"
#include "BenchCommon.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "analytics/ImageProcessing_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"

namespace {

using Options = bench::SampleOptions;  // child "analytics" or "plain"

std::mutex g_lock;
std::map<int, double> g_started;                                // camera -> seconds when its play began
std::vector<std::tuple<int, int64_t, double>> g_events;         // camera, area, seconds

void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t v1, int32_t) {
    const double now = bench::NowSeconds();
    std::lock_guard<std::mutex> g(g_lock);
    if (msg == IMAGE_PROCESSING_DETECT_RESULT)
        if (auto* area = d1.get<int64_t>()) g_events.emplace_back(v1, *area, now);
}

// The manifest's expected entries: area -> entry times, in order.
std::map<int64_t, std::vector<double>> ExpectedEntries(const std::string& manifest) {
    std::ifstream f(manifest);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    std::map<int64_t, std::vector<double>> out;
    std::regex event(R"re("area": (\d+), "name": "[^"]*", "object": \d+, "time": ([0-9.]+))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it)
        out[std::stoll((*it)[1].str())].push_back(std::stod((*it)[2].str()));
    for (auto& [area, times] : out) std::sort(times.begin(), times.end());
    return out;
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// An ffmpeg process serving the video once, in real time, over HTTP; its address.
std::string Serve(const std::string& video, std::vector<pid_t>& servers) {
    const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/street.ts";
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-i", video.c_str(), "-c", "copy", "-f",
               "mpegts", "-listen", "1", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) servers.push_back(pid);
    return url;
}

// Prints "cpu_percent_per_camera detections_per_second_per_camera missing delay,delay,...".
int RunChild(const Options& o, int cameras) {
    platform::SetBaseFolder(o.base);
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    const bool analytics = o.child == "analytics";
    std::vector<WatchArea> areas;
    if (analytics && !SetUpAreaCameras("analytics", o.video, o.models, cameras, areas)) return 1;
    SetCSWrapperFuntion(&OnEvent);
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(false, analytics);
    // The module loads a camera's models once; loaded before the play, the delays are those of a
    // camera that runs, not of its first start.
    if (analytics)
        for (int cam = 0; cam < cameras; ++cam) imageProcessing->set_camera_area_info(AreasOfCamera(areas, cam), cam, 1280, 720, 0);
    std::vector<pid_t> servers;
    std::vector<std::string> urls;
    for (int cam = 0; cam < cameras; ++cam) urls.push_back(Serve(o.video, servers));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // until they listen
    const double cpu0 = bench::ProcessCpuSeconds(), t0 = bench::NowSeconds();
    std::vector<std::thread> players;
    for (int cam = 0; cam < cameras; ++cam)
        players.emplace_back([&, cam] {
            {
                // The server starts its clock when the camera connects.
                std::lock_guard<std::mutex> g(g_lock);
                g_started[cam] = bench::NowSeconds();
            }
            Zelmor_ALPR_Core::CameraWrapper::Play(cam, "street" + std::to_string(cam), urls[cam], false, false, false, true, 0, 1);
        });
    for (auto& t : players) t.join();
    for (pid_t pid : servers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    const double wall = bench::NowSeconds() - t0, cpu = bench::ProcessCpuSeconds() - cpu0;
    uint64_t detections = 0;
    for (int cam = 0; cam < cameras; ++cam)
        if (auto s = imageProcessing->snapshot(cam)) detections += s->detections;
    Zelmor_ALPR_Core::CameraWrapper::Exit();
    SetCSWrapperFuntion(nullptr);

    // The k-th event of an area on a camera answers the k-th expected entry of that area.
    const auto expected = ExpectedEntries(o.video + ".json");
    std::vector<double> delays;
    int missing = 0;
    std::lock_guard<std::mutex> g(g_lock);
    for (int cam = 0; analytics && cam < cameras; ++cam) {
        for (const auto& [area, times] : expected) {
            std::vector<double> got;
            for (const auto& [c, a, t] : g_events)
                if (c == cam && a == area) got.push_back(t - g_started[cam]);
            std::sort(got.begin(), got.end());
            for (size_t k = 0; k < times.size(); ++k) {
                if (k < got.size()) delays.push_back(got[k] - times[k]);
                else ++missing;
            }
        }
    }
    std::printf("%.3f %.3f %d", 100.0 * cpu / cameras / wall, detections / double(cameras) / wall, missing);
    for (size_t i = 0; i < delays.size(); ++i) std::printf("%s%.3f", i ? "," : " ", delays[i]);
    std::printf("\n");
    return 0;
}

struct Measured {
    bool ok = false;
    double cpu = 0, rate = 0;
    int missing = 0;
    std::vector<double> delays;
};

Measured Measure(const Options& o, const char* kind, int cameras) {
    Measured m;
    const std::string line = bench::RunSampleChild(o, kind, cameras, m.ok);
    std::istringstream in(line);
    std::string delays;
    m.ok = m.ok && static_cast<bool>(in >> m.cpu >> m.rate >> m.missing);
    if (in >> delays) {
        std::stringstream ds(delays);
        std::string d;
        while (std::getline(ds, d, ',')) m.delays.push_back(std::stod(d));
    }
    return m;
}

using bench::Quantile;

}  // namespace

int main(int argc, char** argv) {
    const Options o = bench::ParseSampleOptions(argc, argv, {"", "", "/tmp/zelmor-bench-analytics", {1, 4, 12}, ""});
    if (o.video.empty() || o.models.empty()) {
        std::fprintf(stderr, "usage: analytics --video street.mp4 --models DIR [--cameras 1,4,12]\n");
        return 2;
    }
    platform::MakeDirectories(o.base);
    if (!o.child.empty()) return RunChild(o, o.cameras.front());

    int failures = 0;
    for (int n : o.cameras) {
        const Measured plain = Measure(o, "plain", n);
        const Measured with = Measure(o, "analytics", n);
        const std::string cams = std::to_string(n) + "cam";
        if (!plain.ok || !with.ok) {
            bench::Print({"analytics_" + cams, "failed", "-", "-", "-", "no", "a measurement failed; see the log"});
            ++failures;
            continue;
        }
        const bool judged = n == 12;
        bench::Print({"analytics_cpu_" + cams, bench::Num(with.cpu, 1), "%core/camera", bench::Num(plain.cpu, 1), "-", "-",
                      "processor time per camera over the play of the street sample (1280x720 H.264 over HTTP in real time), with its areas "
                      "and the scene detectors, vs the same play without analytics"});
        bench::Print({"analytics_detections_" + cams, bench::Num(with.rate), "detections/s/camera", "-",
                      judged ? ">=3" : "-", judged ? (with.rate >= 3 ? "yes" : "no") : "-",
                      "detect calls completed per second of play per camera"});
        const double p95 = Quantile(with.delays, 0.95), p50 = Quantile(with.delays, 0.5);
        const bool delayOk = with.missing == 0 && p95 <= 1.0;
        bench::Print({"analytics_event_delay_p95_" + cams, bench::Num(p95), "s", "-", judged ? "<=1" : "-",
                      judged ? (delayOk ? "yes" : "no") : "-",
                      "from the manifest's entry time to the zone event; median " + bench::Num(p50) + " s over " +
                          std::to_string(with.delays.size()) + " events, " + std::to_string(with.missing) + " missing"});
    }
    return failures ? 1 : 0;
}
