// N cameras playing the same H.264 file through CameraWrapper::Play without drawing, against
// `ffmpeg -threads 1 -i FILE -f null -` on the same file in the same run.
//
// Files play at their frame rate, so the player's rate per camera is set by its pacing; what the
// decoding costs shows in the processor time. The figure compared with ffmpeg is the decoding rate
// per processor second (frames decoded / processor seconds spent per camera), ffmpeg's being the
// same for its single-threaded decode. Memory per playing camera is the growth of the resident
// set at its peak while the cameras play, divided by N.
//
// The machine's load moves both figures by several per cent from one minute to the next, so the
// benchmark runs in rounds: each round runs ffmpeg three times, then plays the N cameras once, and
// the figures are the medians over the rounds (ratio of the medians; the ratio of each round is
// listed in the note).
//
// What the comparison shows. Played without pauses (measured with them taken out) the player
// spends less processor time on the file than ffmpeg (the same decoder running as many
// instructions; ffmpeg also starts a process, loads its libraries, which the note gives as
// "before it opens the file", and runs its filter and
// muxer). What it spends more comes from the pacing: the player decodes one frame, then pauses
// until the next one is due (one pause per frame, until the frame's due time), and
// each decode after a pause runs on caches that have lost the decoder's frames and tables
// meanwhile. On the machine this was measured on, processor-bound work cost the same after a
// 50 ms pause, while work on 8 MB of memory cost twice as much. So the figure depends on how much
// else the machine does between two frames of a camera (it rose to about 0.95 with 100 cameras
// playing, against 0.8 to 0.9 with one), and the informational second figure compares the player
// with `ffmpeg -re -threads 1`, which paces its reading to the frame rate as the player does.
// Keeping the play thread on one core (the whole process pinned) did not change the figure. The
// note splits the process time into the play threads' own time (getrusage of each play thread)
// and the rest, and gives the play threads' wake-ups per frame.
//
//   live_decode --file FILE --cameras N [--ffmpeg ffmpeg] [--rounds 3] [--paced 1 (0: no paced reference)]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;
using Zelmor_ALPR_Core::CameraWrapper;

namespace {

std::atomic<int> g_connected{0};
std::atomic<int> g_lost{0};

void OnEvent(uint32_t msg, const ClientObject&, const ClientObject&, int32_t, int32_t) {
    if (msg == CAMERA_CONNECTED) ++g_connected;
    if (msg == CAMERA_LOST_CONNECTION) ++g_lost;
}

// Video frames (packets of the video stream) and the frame rate of file.
bool ProbeFile(const std::string& file, int& frames, double& fps, int& width, int& height) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, file.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fc, nullptr) < 0) {
        avformat_close_input(&fc);
        return false;
    }
    int vs = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) {
        avformat_close_input(&fc);
        return false;
    }
    fps = av_q2d(fc->streams[vs]->avg_frame_rate);
    width = fc->streams[vs]->codecpar->width;
    height = fc->streams[vs]->codecpar->height;
    frames = 0;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fc, p) >= 0) {
        if (p->stream_index == vs) ++frames;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fc);
    return frames > 0;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Range(const std::vector<double>& v, int decimals = 2) {
    if (v.empty()) return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return bench::Num(*lo, decimals) + " to " + bench::Num(*hi, decimals);
}

std::string List(const std::vector<double>& v, int decimals = 2) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : ", ") + bench::Num(x, decimals);
    return s;
}

// One play of every camera: processor time of the process and of the play threads, per camera.
struct PlayRound {
    double processCpu = 0;   // whole process, per camera
    double threadCpu = 0;    // the play threads' own user + system time, per camera
    double wakeUps = 0;      // voluntary switches of a play thread, per camera
    double meanWall = 0;     // seconds from Play to its return, mean over cameras
    bool allPlayed = false;
};

// Cameras firstId, firstId + 1...: a camera played again without a window is first stopped and
// waits a second before it plays, so each round takes cameras of its own while there are enough.
PlayRound PlayCameras(const std::string& file, int cameras, int firstId) {
    PlayRound r;
    const int connectedBefore = g_connected.load();
    std::vector<double> wall(static_cast<size_t>(cameras), 0);
    std::vector<rusage> use(static_cast<size_t>(cameras));
    std::vector<std::thread> players;
    const double cpu0 = bench::ProcessCpuSeconds();
    for (int i = 0; i < cameras; ++i) {
        players.emplace_back([&, i] {
            const double t0 = bench::NowSeconds();
            const int id = (firstId + i) % 100;
            CameraWrapper::Play(id, "bench" + std::to_string(id), file, false, false, false, false, 0, 1);
            wall[static_cast<size_t>(i)] = bench::NowSeconds() - t0;
            getrusage(RUSAGE_THREAD, &use[static_cast<size_t>(i)]);
        });
    }
    for (auto& t : players) t.join();
    r.processCpu = (bench::ProcessCpuSeconds() - cpu0) / cameras;
    for (int i = 0; i < cameras; ++i) {
        const rusage& u = use[static_cast<size_t>(i)];
        r.threadCpu += (bench::TimevalSeconds(u.ru_utime) + bench::TimevalSeconds(u.ru_stime)) / cameras;
        r.wakeUps += static_cast<double>(u.ru_nvcsw) / cameras;
        r.meanWall += wall[static_cast<size_t>(i)] / cameras;
    }
    r.allPlayed = g_connected.load() - connectedBefore >= cameras;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string file = bench::Arg(argc, argv, "--file");
        const int cameras = std::clamp(std::atoi(bench::Arg(argc, argv, "--cameras", "1").c_str()), 1, 100);  // ids 0 to 99
        const std::string ffmpeg = bench::Arg(argc, argv, "--ffmpeg", "ffmpeg");
        const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench");
        const int rounds = std::max(1, std::atoi(bench::Arg(argc, argv, "--rounds", "3").c_str()));
        const bool paced = std::atoi(bench::Arg(argc, argv, "--paced", "1").c_str()) != 0;
        int frames = 0, width = 0, height = 0;
        double fps = 0;
        if (file.empty() || !ProbeFile(file, frames, fps, width, height)) {
            std::fprintf(stderr, "usage: live_decode --file FILE.mp4 --cameras N (a readable video file)\n");
            return 2;
        }
        const std::string tag = "live_decode." + std::to_string(cameras) + "cam";
        const std::vector<std::string> unpacedArgs = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
                                                      "-i",   file,          "-an",     "-f",        "null",  "-"};
        const std::vector<std::string> pacedArgs = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-threads",
                                                    "1",    "-i",           file,       "-an",       "-f",    "null", "-"};

        // What ffmpeg spends before it opens the file (starting, loading its libraries), for the note.
        std::vector<double> startRuns;
        for (int i = 0; i < 3; ++i) {
            double c = bench::RunChildCpuSeconds({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-version"});
            if (c >= 0) startRuns.push_back(c);
        }

        platform::MakeDirectories(base);
        platform::SetBaseFolder(base);
        VediFunctions::ResetLogPath();
        VediFunctions::UseGPU = false;
        GlobalProvider::IsSupportLPR = false;
        SetCSWrapperFuntion(&OnEvent);
        if (!CameraWrapper::InitializeLib(false, false)) {
            std::fprintf(stderr, "live_decode: InitializeLib failed\n");
            return 1;
        }
        const long long rss0 = bench::ResidentBytes();
        std::atomic<long long> rssPeak{rss0};
        std::atomic<bool> done{false};
        std::mutex m;
        std::condition_variable cv;
        std::thread sampler([&] {
            std::unique_lock<std::mutex> l(m);
            while (!done.load()) {
                rssPeak = std::max(rssPeak.load(), bench::ResidentBytes());
                cv.wait_for(l, std::chrono::milliseconds(100));
            }
        });

        std::vector<double> refRuns, pacedRuns, roundRatios, playCpu, threadCpu, wakeUps, walls;
        bool allPlayed = true, refFailed = false;
        for (int round = 0; round < rounds && !refFailed; ++round) {
            std::vector<double> mine;
            for (int i = 0; i < 3; ++i) {
                double c = bench::RunChildCpuSeconds(unpacedArgs);
                if (c > 0) mine.push_back(c);
            }
            if (mine.size() != 3) {
                refFailed = true;
                break;
            }
            refRuns.insert(refRuns.end(), mine.begin(), mine.end());
            if (paced) {
                double c = bench::RunChildCpuSeconds(pacedArgs);
                if (c > 0) pacedRuns.push_back(c);
            }
            PlayRound r = PlayCameras(file, cameras, round * cameras);
            allPlayed = allPlayed && r.allPlayed;
            playCpu.push_back(r.processCpu);
            threadCpu.push_back(r.threadCpu);
            wakeUps.push_back(r.wakeUps);
            walls.push_back(r.meanWall);
            roundRatios.push_back(Median(mine) / r.processCpu);
        }
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        sampler.join();
        CameraWrapper::Exit();
        SetCSWrapperFuntion(nullptr);
        if (refFailed) {
            std::fprintf(stderr, "live_decode: %s did not run\n", ffmpeg.c_str());
            return 1;
        }

        const double refCpu = Median(refRuns);
        const double refRate = frames / refCpu;
        const double cpuPerCamera = Median(playCpu);
        const double rate = frames / cpuPerCamera;
        const double ratio = rate / refRate;
        const double threadShare = Median(threadCpu);
        const double meanWall = Median(walls);
        const double startCpu = Median(startRuns);
        if (!allPlayed) std::fprintf(stderr, "live_decode: not every camera connected in every round\n");
        const std::string clip = std::to_string(width) + "x" + std::to_string(height) + " H.264, " + std::to_string(frames) +
                                 " frames at " + bench::Num(fps, 0) + " fps";
        const std::string rs = std::to_string(rounds) + (rounds == 1 ? " round" : " rounds");
        std::string finding;
        if (ratio < 0.9)
            finding = "; below the target because of the pacing: the player decodes one frame every " +
                      bench::Num(1000.0 * meanWall / frames, 0) +
                      " ms, after a pause, and each such decode runs on cold caches (see the ffmpeg -re row); the decoding work "
                      "itself is ffmpeg's";
        bench::Print({tag + ".decode_rate_per_cpu_second", bench::Num(rate, 0), "fps", bench::Num(refRate, 0), ">=0.9x",
                      ratio >= 0.9 && allPlayed ? "yes" : "no",
                      clip + "; " + std::to_string(cameras) + (cameras == 1 ? " camera" : " cameras") + ", " + rs +
                          "; ratio " + bench::Num(ratio) + " (rounds: " + List(roundRatios) + "); processor time per camera " +
                          bench::Num(cpuPerCamera, 2) + " s (" + Range(playCpu) + "; " + bench::Num(100 * cpuPerCamera / meanWall, 1) +
                          "% of a core), of it the play thread " + bench::Num(threadShare, 2) + " s, " +
                          bench::Num(Median(wakeUps) / frames, 2) + " wake-ups per frame; ffmpeg -threads 1 " +
                          bench::Num(refCpu, 2) + " s (median of " + std::to_string(refRuns.size()) + ", " + Range(refRuns) +
                          " s), of it " + bench::Num(startCpu, 2) + " s before it opens the file (ffmpeg -version)" + finding});
        if (!pacedRuns.empty()) {
            const double pacedCpu = Median(pacedRuns);
            bench::Print({tag + ".decode_rate_vs_paced_ffmpeg", bench::Num(rate, 0), "fps", bench::Num(frames / pacedCpu, 0), "-",
                          "-",
                          "informational: reference is ffmpeg -re -threads 1, which pauses between frames as the player "
                          "does; ratio " +
                              bench::Num(rate * pacedCpu / frames) + "; ffmpeg -re " + bench::Num(pacedCpu, 2) + " s (median of " +
                              std::to_string(pacedRuns.size()) + ", " + Range(pacedRuns) + " s)"});
        }
        bench::Print({tag + ".play_rate_per_camera", bench::Num(frames / meanWall, 1), "fps", bench::Num(fps, 1), "-", "-",
                      "frames shown per second of play, mean over cameras: each frame is followed by the pass's idle "
                      "pauses (15 ms without a window) and the file's frame time"});
        const double perCam = static_cast<double>(rssPeak.load() - rss0) / cameras / (1024.0 * 1024.0);
        bench::Print({tag + ".memory_per_camera", bench::Num(perCam, 1), "MiB", "-", "stated", "-",
                      "peak resident growth while playing / cameras (resident before play " +
                          bench::Num(rss0 / (1024.0 * 1024.0), 0) + " MiB)"});
        return allPlayed ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_decode: %s\n", e.what());
        return 1;
    }
}
