// N cameras playing the same H.264 file through CameraWrapper::Play without drawing, against
// `ffmpeg -threads 1 -i FILE -f null -` on the same file in the same run.
//
// Files play at their frame rate, so the player's rate per camera is the file's rate; what the
// decoding costs shows in the processor time. The figure compared with ffmpeg is the decoding rate
// per processor second (frames decoded / processor seconds spent per camera), ffmpeg's being the
// same for its single-threaded decode. Memory per playing camera is the growth of the resident
// set at its peak while the cameras play, divided by N.
//
// A decoder that sleeps between frames spends more processor time per frame than one decoding
// the file in one go (its caches and the core are cold again at every frame), so a second,
// informational figure compares the player with `ffmpeg -re -threads 1`, which paces its reading
// to the frame rate as the player does.
//
//   live_decode --file FILE --cameras N [--ffmpeg ffmpeg] [--paced-runs 3 (0: no paced reference)]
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
#include "client/Callback.h"
#include "client/GlobalProvider.h"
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

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string file = bench::Arg(argc, argv, "--file");
        const int cameras = std::max(1, std::atoi(bench::Arg(argc, argv, "--cameras", "1").c_str()));
        const std::string ffmpeg = bench::Arg(argc, argv, "--ffmpeg", "ffmpeg");
        const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench");
        const int pacedRuns = std::max(0, std::atoi(bench::Arg(argc, argv, "--paced-runs", "3").c_str()));
        int frames = 0, width = 0, height = 0;
        double fps = 0;
        if (file.empty() || !ProbeFile(file, frames, fps, width, height)) {
            std::fprintf(stderr, "usage: live_decode --file FILE.mp4 --cameras N (a readable video file)\n");
            return 2;
        }
        const std::string tag = "live_decode." + std::to_string(cameras) + "cam";

        // Reference: ffmpeg decoding the file on one thread; the median of five runs.
        std::vector<double> refRuns;
        for (int i = 0; i < 5; ++i) {
            double c = bench::RunChildCpuSeconds(
                {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", file, "-an", "-f", "null", "-"});
            if (c > 0) refRuns.push_back(c);
        }
        std::sort(refRuns.begin(), refRuns.end());
        const double refCpu = refRuns.size() == 5 ? refRuns[2] : -1;
        if (refCpu <= 0) {
            std::fprintf(stderr, "live_decode: %s did not run\n", ffmpeg.c_str());
            return 1;
        }
        const double refRate = frames / refCpu;

        // Informational reference: ffmpeg reading at the file's frame rate; the median of pacedRuns.
        std::vector<double> pacedRunsCpu;
        for (int i = 0; i < pacedRuns; ++i) {
            double c = bench::RunChildCpuSeconds({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-threads",
                                                  "1", "-i", file, "-an", "-f", "null", "-"});
            if (c > 0) pacedRunsCpu.push_back(c);
        }
        std::sort(pacedRunsCpu.begin(), pacedRunsCpu.end());
        const double pacedCpu = pacedRunsCpu.empty() ? -1 : pacedRunsCpu[pacedRunsCpu.size() / 2];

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

        std::vector<double> wall(static_cast<size_t>(cameras), 0);
        std::vector<std::thread> players;
        const double cpu0 = bench::ProcessCpuSeconds();
        for (int i = 0; i < cameras; ++i) {
            players.emplace_back([&, i] {
                const double t0 = bench::NowSeconds();
                CameraWrapper::Play(i, "bench" + std::to_string(i), file, false, false, false, false, 0, 1);
                wall[static_cast<size_t>(i)] = bench::NowSeconds() - t0;
            });
        }
        for (auto& t : players) t.join();
        const double cpu = bench::ProcessCpuSeconds() - cpu0;
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        sampler.join();
        CameraWrapper::Exit();
        SetCSWrapperFuntion(nullptr);

        double meanWall = 0;
        for (double w : wall) meanWall += w / cameras;
        const double cpuPerCamera = cpu / cameras;
        const double rate = frames / cpuPerCamera;
        const double ratio = rate / refRate;
        const bool allPlayed = g_connected.load() >= cameras;
        const std::string clip = std::to_string(width) + "x" + std::to_string(height) + " H.264, " + std::to_string(frames) +
                                 " frames at " + bench::Num(fps, 0) + " fps";
        if (!allPlayed)
            std::fprintf(stderr, "live_decode: only %d of %d cameras connected\n", g_connected.load(), cameras);
        bench::Print({tag + ".decode_rate_per_cpu_second", bench::Num(rate, 0), "fps", bench::Num(refRate, 0), ">=0.9x",
                      ratio >= 0.9 && allPlayed ? "yes" : "no",
                      clip + "; " + std::to_string(cameras) + (cameras == 1 ? " camera, " : " cameras, ") + std::to_string(g_connected.load()) +
                          " connected; ratio " + bench::Num(ratio) + "; processor time per camera " +
                          bench::Num(cpuPerCamera, 2) + " s (" + bench::Num(100 * cpuPerCamera / meanWall, 1) +
                          "% of a core), ffmpeg -threads 1 " + bench::Num(refCpu, 2) + " s (median of 5, from " +
                          bench::Num(refRuns.front(), 2) + " to " + bench::Num(refRuns.back(), 2) + " s)"});
        if (pacedCpu > 0) {
            bench::Print({tag + ".decode_rate_vs_paced_ffmpeg", bench::Num(rate, 0), "fps", bench::Num(frames / pacedCpu, 0), "-",
                          "-",
                          "informational: reference is ffmpeg -re -threads 1, which sleeps between frames as the player "
                          "does; ratio " +
                              bench::Num(rate * pacedCpu / frames) + "; ffmpeg -re " + bench::Num(pacedCpu, 2) + " s (median of " +
                              std::to_string(pacedRunsCpu.size()) + ", from " + bench::Num(pacedRunsCpu.front(), 2) + " to " +
                              bench::Num(pacedRunsCpu.back(), 2) + " s)"});
        }
        bench::Print({tag + ".play_rate_per_camera", bench::Num(frames / meanWall, 1), "fps", bench::Num(fps, 1), "-", "-",
                      "frames shown per second of play (the file is paced at its frame rate), mean over cameras"});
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
