// N cameras playing the same H.264 file through CameraWrapper::Play without drawing, against N
// `ffmpeg -re -threads 1 -i FILE -f null -` processes run at once on the same file in the same run.
// `ffmpeg -re` reads the file at its frame rate, as a live camera sends it and as the player plays
// a file; the unpaced `ffmpeg -threads 1`, N at once too, is an informational row.
//
// The figure is the processor time per decoded frame. The player's frames are the ones it really
// decoded (each camera's stream logs its count when it ends); ffmpeg's are the frames it reports
// in its progress file. Start-up is left out on both sides: the library's InitializeLib runs
// before the measured play, and each ffmpeg run has the processor time of `ffmpeg -version` (its
// process start and library loading) taken off.
//
// Also: the play rate (frames decoded per second from CAMERA_CONNECTED to the end of Play, per
// camera) against the file's frame rate, and the memory per camera (peak resident growth while
// playing, divided by N).
//
//   live_decode --file FILE --cameras N [--ffmpeg ffmpeg] [--rounds 1] [--base DIR] [--tag NAME]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "BenchLibrary.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;
using Zelmor_ALPR_Core::CameraWrapper;

namespace {

std::mutex g_eventsLock;
std::map<int, double> g_connectedAt;  // camera id -> the moment of its CAMERA_CONNECTED

void OnEvent(uint32_t msg, const ClientObject&, const ClientObject&, int32_t camera, int32_t) {
    if (msg != CAMERA_CONNECTED) return;
    std::lock_guard<std::mutex> l(g_eventsLock);
    g_connectedAt[camera] = bench::NowSeconds();
}

// The frame rate and size of the file's video.
bool ProbeFile(const std::string& file, double& fps, int& width, int& height) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, file.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fc, nullptr) >= 0;
    const int vs = ok ? av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (vs >= 0) {
        fps = av_q2d(fc->streams[vs]->avg_frame_rate);
        width = fc->streams[vs]->codecpar->width;
        height = fc->streams[vs]->codecpar->height;
    }
    avformat_close_input(&fc);
    return vs >= 0 && fps > 0;
}

std::string Range(const std::vector<double>& v, int decimals = 2) {
    if (v.empty()) return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return bench::Num(*lo, decimals) + " to " + bench::Num(*hi, decimals);
}

// N ffmpeg processes at once: processor milliseconds per frame of each (start-up taken off).
struct FfmpegRound {
    std::vector<double> msPerFrame;
    bool ok = true;
};

FfmpegRound RunFfmpegs(const std::vector<std::string>& args, int n, double startCpu, const std::string& work) {
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::string> progress;
    for (int i = 0; i < n; ++i) {
        progress.push_back(work + "/progress_" + std::to_string(i) + ".txt");
        std::remove(progress.back().c_str());
        std::vector<std::string> a = args;
        a.insert(a.begin() + 1, {"-progress", progress.back()});
        argvs.push_back(a);
    }
    FfmpegRound r;
    const std::vector<double> cpu = bench::RunChildrenCpuSeconds(argvs);
    for (int i = 0; i < n; ++i) {
        const long frames = bench::ProgressFrames(progress[static_cast<size_t>(i)]);
        if (cpu[static_cast<size_t>(i)] < 0 || frames <= 0) {
            r.ok = false;
            continue;
        }
        r.msPerFrame.push_back(1e3 * std::max(0.0, cpu[static_cast<size_t>(i)] - startCpu) / static_cast<double>(frames));
    }
    return r;
}

// One play of N cameras at once.
struct PlayRound {
    double msPerFrame = 0;          // process processor time / frames decoded
    std::vector<double> playRates;  // per camera: frames decoded / seconds from connected to the end
    long frames = 0;
    bool allPlayed = true;
};

// The frames each camera decoded, from the line its stream logs at its end ("<name>: N frames
// decoded, ..."), in the log text after offset.
std::map<std::string, long> DecodedFrames(const std::string& log) {
    std::map<std::string, long> out;
    std::regex line("\\n (\\S+): (\\d+) frames decoded,");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = std::stol((*it)[2]);
    return out;
}

PlayRound PlayCameras(const std::string& file, int cameras, int round) {
    PlayRound r;
    const std::string logBefore = VediFunctions::CurrentLogPath();
    const size_t offset = logBefore.empty() ? 0 : bench::ReadAll(logBefore).size();
    std::vector<double> ended(static_cast<size_t>(cameras), 0);
    std::vector<std::string> names;
    for (int i = 0; i < cameras; ++i) names.push_back("r" + std::to_string(round) + "c" + std::to_string(i));
    std::vector<std::thread> players;
    const double cpu0 = bench::ProcessCpuSeconds();
    for (int i = 0; i < cameras; ++i) {
        players.emplace_back([&, i] {
            CameraWrapper::Play(i, names[static_cast<size_t>(i)], file, false, false, false, false, 0, 1);
            ended[static_cast<size_t>(i)] = bench::NowSeconds();
        });
    }
    for (auto& t : players) t.join();
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    std::string log;
    const std::string logAfter = VediFunctions::CurrentLogPath();
    if (!logBefore.empty()) log = bench::ReadAll(logBefore).substr(offset);
    if (logAfter != logBefore) log += bench::ReadAll(logAfter);
    const std::map<std::string, long> decoded = DecodedFrames(log);
    std::map<int, double> connected;
    {
        std::lock_guard<std::mutex> l(g_eventsLock);
        connected.swap(g_connectedAt);
    }
    for (int i = 0; i < cameras; ++i) {
        auto d = decoded.find(names[static_cast<size_t>(i)]);
        auto c = connected.find(i);
        if (d == decoded.end() || c == connected.end() || d->second <= 0) {
            r.allPlayed = false;
            continue;
        }
        r.frames += d->second;
        r.playRates.push_back(static_cast<double>(d->second) / (ended[static_cast<size_t>(i)] - c->second));
    }
    r.msPerFrame = r.frames > 0 ? 1e3 * cpu / static_cast<double>(r.frames) : -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string file = bench::Arg(argc, argv, "--file");
        const int cameras = std::clamp(std::atoi(bench::Arg(argc, argv, "--cameras", "1").c_str()), 1, 100);  // ids 0 to 99
        const std::string ffmpeg = bench::Arg(argc, argv, "--ffmpeg", "ffmpeg");
        const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-bench");
        const int rounds = std::max(1, std::atoi(bench::Arg(argc, argv, "--rounds", "1").c_str()));
        double fps = 0;
        int width = 0, height = 0;
        if (file.empty() || !ProbeFile(file, fps, width, height)) {
            std::fprintf(stderr, "usage: live_decode --file FILE.mp4 --cameras N (a readable video file)\n");
            return 2;
        }
        const std::string tag = "live_decode." + bench::Arg(argc, argv, "--tag", std::to_string(height) + "p") + "." +
                                std::to_string(cameras) + "cam";
        const std::vector<std::string> unpaced = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
                                                  "-i",   file,          "-an",     "-f",        "null",  "-"};
        std::vector<std::string> paced = unpaced;
        paced.insert(paced.begin() + 5, "-re");

        platform::MakeDirectories(base);
        // What ffmpeg spends before it opens the file (process start, its libraries), taken off each run.
        std::vector<double> startRuns;
        for (int i = 0; i < 3; ++i) {
            const double c = bench::RunChildCpuSeconds({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-version"});
            if (c >= 0) startRuns.push_back(c);
        }
        const double startCpu = bench::Median(startRuns);

        if (!bench::StartLivePlay(base, &OnEvent, "live_decode")) return 1;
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

        std::vector<double> pacedMs, unpacedMs, playMs, rates;
        long frames = 0;
        bool allPlayed = true, refOk = true;
        for (int round = 0; round < rounds; ++round) {
            FfmpegRound p = RunFfmpegs(paced, cameras, startCpu, base);
            FfmpegRound u = RunFfmpegs(unpaced, cameras, startCpu, base);
            refOk = refOk && p.ok && u.ok;
            pacedMs.insert(pacedMs.end(), p.msPerFrame.begin(), p.msPerFrame.end());
            unpacedMs.insert(unpacedMs.end(), u.msPerFrame.begin(), u.msPerFrame.end());
            PlayRound r = PlayCameras(file, cameras, round);
            allPlayed = allPlayed && r.allPlayed;
            playMs.push_back(r.msPerFrame);
            rates.insert(rates.end(), r.playRates.begin(), r.playRates.end());
            frames += r.frames;
        }
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        sampler.join();
        CameraWrapper::Exit();
        SetCSWrapperFuntion(nullptr);
        if (pacedMs.empty() || unpacedMs.empty()) {
            std::fprintf(stderr, "live_decode: %s did not run\n", ffmpeg.c_str());
            return 1;
        }

        const double ours = bench::Median(playMs), ref = bench::Median(pacedMs), refUnpaced = bench::Median(unpacedMs);
        const std::string clip = std::to_string(width) + "x" + std::to_string(height) + " H.264 at " + bench::Num(fps, 0) +
                                 " fps; " + std::to_string(cameras) + (cameras == 1 ? " camera" : " cameras") + " against " +
                                 std::to_string(cameras) + " ffmpeg at once";
        const std::string counted = "; " + std::to_string(frames) + " frames decoded by the player (its own count), " +
                                    "ffmpeg's from its progress; start-up left out (InitializeLib before the play; ffmpeg -version " +
                                    bench::Num(1e3 * startCpu, 0) + " ms taken off each run)";
        const double ratio = ref / ours;  // the player's rate per processor second against ffmpeg's
        bench::Print({tag + ".cpu_ms_per_frame", bench::Num(ours, 2), "ms", bench::Num(ref, 2), "<=1.00x",
                      allPlayed && refOk && ratio >= 1.0 ? "yes" : "no",
                      clip + "; reference ffmpeg -re -threads 1 (median over processes " + Range(pacedMs) + " ms); rate ratio " +
                          bench::Num(ratio) + " (at least 1.00 wanted)" + counted,
                      std::to_string(cameras) + " x ffmpeg -re -threads 1 at once"});
        bench::Print({tag + ".cpu_ms_per_frame_vs_unpaced", bench::Num(ours, 2), "ms", bench::Num(refUnpaced, 2), "-", "-",
                      "informational: reference ffmpeg -threads 1 unpaced, " + std::to_string(cameras) +
                          " at once (median " + Range(unpacedMs) + " ms); rate ratio " + bench::Num(refUnpaced / ours),
                      std::to_string(cameras) + " x ffmpeg -threads 1 (unpaced) at once"});
        const double rate = bench::Median(rates);
        const double rateMin = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
        bench::Print({tag + ".play_rate", bench::Num(rate / fps, 3), "x", "1.000", "1.00", rate / fps >= 0.99 ? "yes" : "no",
                      "frames decoded per second of play (from CAMERA_CONNECTED to the end of Play) over the file's " +
                          bench::Num(fps, 0) + " fps, median over cameras (lowest " + bench::Num(rateMin / fps, 3) + ")",
                      "the file's frame rate"});
        const double perCam = static_cast<double>(rssPeak.load() - rss0) / cameras / (1024.0 * 1024.0);
        bench::Print({tag + ".memory_per_camera", bench::Num(perCam, 1), "MiB", "-", "stated", "-",
                      "peak resident growth while playing / cameras (resident before play " +
                          bench::Num(rss0 / (1024.0 * 1024.0), 0) + " MiB)"});
        return allPlayed && refOk ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_decode: %s\n", e.what());
        return 1;
    }
}
