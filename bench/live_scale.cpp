// Many RTSP cameras at once: N cameras of 720p25 H.264 played through CameraWrapper::Play without
// drawing, from local RTSP servers (rtsp_serve, one process per --per-server cameras, run on the
// cores given by --server-cores; bench/run pins this process to 8 cores with taskset).
//
// Per step: each camera's decoded frames per second over the measured span (min and median), the
// cores this process used over the span, and the memory per camera (resident growth / N). Each
// camera's frames are its player's own count of decoded frames, read at both ends of the span,
// which starts 2 s after the last camera connected. Beside it the limit of the machine: the cores this process may use
// times ffmpeg's single-thread decoding rate of the same file (measured in the same run, start-up
// taken off), divided by 25 fps.
//
//   live_scale --file FILE.mp4 --serve rtsp_serve [--cameras 25,50,100] [--per-server 4]
//              [--server-cores 8-14] [--seconds 15] [--base DIR] [--ffmpeg ffmpeg]
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "BenchCommon.h"
#include "BenchLibrary.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "live/Camera.h"
#include "live/Player.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;
using Zelmor_ALPR_Core::CameraWrapper;

namespace {

std::mutex g_lock;
std::map<int, double> g_connectedAt;

void OnEvent(uint32_t msg, const ClientObject&, const ClientObject&, int32_t camera, int32_t) {
    if (msg != CAMERA_CONNECTED) return;
    std::lock_guard<std::mutex> l(g_lock);
    g_connectedAt.emplace(camera, bench::NowSeconds());
}

size_t Connected() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_connectedAt.size();
}

// Cores this process may run on.
int AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// "8-14" or "8,9,10" as a CPU set.
cpu_set_t ParseCores(const std::string& text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const auto& part : bench::Split(text)) {
        const size_t dash = part.find('-');
        const int lo = std::atoi(part.substr(0, dash).c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
        for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    }
    return set;
}

// One rtsp_serve process, on the server cores; its port once it listens.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server StartServer(const std::string& serve, const std::string& file, int mounts, const cpu_set_t& cores) {
    Server s;
    int fds[2];
    if (pipe(fds) != 0) return s;
    s.pid = fork();
    if (s.pid == 0) {
        sched_setaffinity(0, sizeof cores, &cores);
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string m = std::to_string(mounts);
        execl(serve.c_str(), serve.c_str(), "--file", file.c_str(), "--mounts", m.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    if (out) {
        if (std::fscanf(out, "port %d", &s.port) != 1) s.port = 0;
        std::fclose(out);
    }
    return s;
}

void StopServer(Server& s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

struct Step {
    std::vector<double> fps;  // per camera
    double cores = 0;
    double memoryPerCamera = 0;
    int connected = 0;
};

Step RunStep(int n, const std::vector<Server>& servers, int perServer, double seconds, int round) {
    Step st;
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_connectedAt.clear();
    }
    const long long rss0 = bench::ResidentBytes();
    std::vector<std::thread> players;
    for (int i = 0; i < n; ++i) {
        const Server& s = servers[static_cast<size_t>(i / perServer)];
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/cam" + std::to_string(i % perServer);
        players.emplace_back([i, url, round] {
            CameraWrapper::Play(i, "s" + std::to_string(round) + "c" + std::to_string(i), url, false, false, false, false, 0, 1);
        });
    }
    // Every camera connects, then the span is measured.
    for (int waited = 0; waited < 20000 && Connected() < static_cast<size_t>(n); waited += 50) platform::Sleep(50);
    st.connected = static_cast<int>(Connected());
    platform::Sleep(2000);
    // Each camera's frames over the span, from its player's count at the span's two ends.
    auto counts = [n] {
        std::vector<uint64_t> c(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            if (Player* p = camera->player(i)) c[static_cast<size_t>(i)] = p->framesDecoded.load();
        return c;
    };
    const std::vector<uint64_t> before = counts();
    const double cpu0 = bench::ProcessCpuSeconds(), t0 = bench::NowSeconds();
    long long rssPeak = bench::ResidentBytes();
    while (bench::NowSeconds() - t0 < seconds) {
        platform::Sleep(200);
        rssPeak = std::max(rssPeak, bench::ResidentBytes());
    }
    const std::vector<uint64_t> after = counts();
    const double span = bench::NowSeconds() - t0;
    st.cores = (bench::ProcessCpuSeconds() - cpu0) / span;
    for (int i = 0; i < n; ++i)
        st.fps.push_back(static_cast<double>(after[static_cast<size_t>(i)] - before[static_cast<size_t>(i)]) / span);
    for (int i = 0; i < n; ++i) CameraWrapper::Stop(i);
    for (auto& t : players) t.join();
    st.memoryPerCamera = static_cast<double>(rssPeak - rss0) / n / (1024.0 * 1024.0);
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string file = bench::Arg(argc, argv, "--file");
        const std::string serve = bench::Arg(argc, argv, "--serve");
        const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench");
        const std::string ffmpeg = bench::Arg(argc, argv, "--ffmpeg", "ffmpeg");
        const int perServer = std::max(1, std::atoi(bench::Arg(argc, argv, "--per-server", "4").c_str()));
        const double seconds = std::max(3.0, std::atof(bench::Arg(argc, argv, "--seconds", "15").c_str()));
        const cpu_set_t serverCores = ParseCores(bench::Arg(argc, argv, "--server-cores", "8-14"));
        std::vector<int> steps;
        for (int c : bench::NumberList(bench::Arg(argc, argv, "--cameras", "25,50,100"))) steps.push_back(std::clamp(c, 1, 100));
        if (file.empty() || serve.empty() || steps.empty()) {
            std::fprintf(stderr, "usage: live_scale --file FILE.mp4 --serve rtsp_serve [--cameras 25,50,100]\n");
            return 2;
        }
        const int cores = AllowedCores();

        // ffmpeg's single-thread decoding rate of the file, start-up taken off.
        double ffWall = 0;
        const double startCpu = bench::RunChildCpuSeconds({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-version"});
        const std::string progress = base + "/scale_progress.txt";
        platform::MakeDirectories(base);
        const double ffCpu = bench::RunChildCpuSeconds({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-progress",
                                                        progress, "-threads", "1", "-i", file, "-an", "-f", "null", "-"},
                                                       &ffWall);
        const long ffFrames = bench::ProgressFrames(progress);
        const double ffRate = ffCpu > 0 && ffFrames > 0 ? ffFrames / std::max(1e-3, ffCpu - std::max(0.0, startCpu)) : -1;
        const double limit = ffRate > 0 ? cores * ffRate / 25.0 : -1;

        if (!bench::StartLivePlay(base, &OnEvent, "live_scale")) return 1;
        int round = 0;
        for (int n : steps) {
            std::vector<Server> servers;
            bool serversUp = true;
            for (int k = 0; k * perServer < n; ++k) {
                servers.push_back(StartServer(serve, file, perServer, serverCores));
                serversUp = serversUp && servers.back().port > 0;
            }
            const std::string tag = "live_scale." + std::to_string(n) + "cam";
            if (!serversUp) {
                for (auto& s : servers) StopServer(s);
                bench::Print({tag + ".fps_min", "failed", "-", "-", ">=24.5", "no", "an rtsp_serve process did not start"});
                continue;
            }
            Step st = RunStep(n, servers, perServer, seconds, round++);
            for (auto& s : servers) StopServer(s);
            std::vector<double> sorted = st.fps;
            std::sort(sorted.begin(), sorted.end());
            const double lo = sorted.empty() ? 0 : sorted.front();
            const double med = bench::Median(sorted);
            const std::string where = std::to_string(n) + " cameras of 720p25 H.264 over RTSP (" + std::to_string(servers.size()) +
                                      " rtsp_serve processes on other cores), this process on " + std::to_string(cores) +
                                      " cores; " + std::to_string(st.connected) + " connected; " + bench::Num(seconds, 0) +
                                      " s measured";
            const std::string limitText = limit > 0 ? bench::Num(limit, 0) : "-";
            bench::Print({tag + ".fps_min", bench::Num(lo, 2), "fps", "25.00", n == 100 ? ">=24.5" : "-",
                          n == 100 ? (lo >= 24.5 ? "yes" : "no") : "-",
                          where + "; median " + bench::Num(med, 2) + " fps; the machine's limit " + std::to_string(cores) +
                              " x ffmpeg's single-thread rate " + bench::Num(ffRate, 0) + " fps / 25 = " + limitText +
                              " cameras (ffmpeg -threads 1 on the same file in this run, start-up taken off)",
                          "the stream's 25 fps"});
            bench::Print({tag + ".fps_median", bench::Num(med, 2), "fps", "25.00", "-", "-", "decoded frames per second of each camera, median", "the stream's 25 fps"});
            bench::Print({tag + ".cores_used", bench::Num(st.cores, 2), "cores", std::to_string(cores), "-", "-",
                          "processor seconds of this process per second of the measured span", "cores given (taskset)"});
            bench::Print({tag + ".memory_per_camera", bench::Num(st.memoryPerCamera, 1), "MiB", "-", "stated", "-",
                          "peak resident growth while playing / cameras"});
        }
        bench::Print({"live_scale.limit_cameras", limit > 0 ? bench::Num(limit, 0) : "n/a", "cameras", "-", "stated", "-",
                      std::to_string(cores) + " cores x ffmpeg -threads 1 720p rate " + bench::Num(ffRate, 0) + " fps / 25",
                      "ffmpeg -threads 1 on the 720p file"});
        CameraWrapper::Exit();
        SetCSWrapperFuntion(nullptr);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_scale: %s\n", e.what());
        return 1;
    }
}
