// Export speed: five minutes of 1080p H.264 recorded through RecordCamera into minute files, then
// exported through the client's ExportVideo at 640x360, 25 fps, 1 Mbit/s, against the ffmpeg
// command decoding the same packets (the source file the minutes were recorded from) and encoding
// with the same encoder and settings (mpeg4, bicubic, GOP 12, 5 threads), in the same run. Both run
// on one processor core of their own (so each has one core's worth of threads), on a warm cache.
// The figure is recorded seconds per wall second, median of the rounds; the rounds alternate
// which side goes first.
//
//   export_speed --source FILE.mp4 --dir DIR [--rounds N]
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "store/CameraProvider.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

constexpr int kWidth = 640, kHeight = 360, kFps = 25, kBitRate = 1'000'000;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Records the source's video as minute files dir/records/18_12_2026/cam0/10/vid_<m>.zlm (a packet
// every 40 ms of a driven clock from 10:00:00); the paths of the whole minutes written.
std::vector<std::string> RecordMinutes(const std::string& source, const std::string& dir, int& seconds) {
    std::vector<std::string> paths;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, source.c_str(), nullptr, nullptr) < 0) return paths;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return paths;
    }
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const std::string folder = dir + "/records/18_12_2026/cam0/10";
    std::filesystem::create_directories(folder);
    platform::ManualClock clock{50'000'000, {2026, 12, 18, 10, 0, 0, 0}};
    platform::UseManualClock(&clock);
    {
        RecordCamera rec;
        rec.cameraId = 0;
        rec.isRecording = true;
        rec.set_enable_record_camera(true);
        rec.copyBreakMs = 0;
        rec.add_avcodec_param(fmt->streams[vs]->codecpar, nullptr, kFps);
        AVPacket* pkt = av_packet_alloc();
        long long pushed = 0;
        while (vs >= 0 && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == vs) {
                rec.push_video_packet(pkt);
                ++pushed;
                clock.advance(1000 / kFps);
                // The first packet of a minute has closed the one before.
                if (pushed % (60 * kFps) == 1 && pushed > 1) {
                    const int minute = static_cast<int>(pushed / (60 * kFps)) - 1;
                    const std::string p = folder + "/vid_" + std::to_string(minute) + ".zlm";
                    RecordCamInfoResult r;
                    rec.record_camera(p.c_str(), &r);
                    if (r.listTime) delete[] r.listTime;
                    if (r.totalFileSize > 0) paths.push_back(p);
                }
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        rec.release();
    }
    platform::UseManualClock(nullptr);
    avformat_close_input(&fmt);
    seconds = static_cast<int>(paths.size()) * 60;
    return paths;
}

bool PinToOneCore(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string source = bench::Arg(argc, argv, "--source");
        const std::string dir = bench::Arg(argc, argv, "--dir", "/tmp/export_speed");
        const int rounds = std::max(1, std::atoi(bench::Arg(argc, argv, "--rounds", "5").c_str()));
        if (source.empty()) {
            std::fprintf(stderr, "usage: export_speed --source FILE.mp4 --dir DIR [--rounds N]\n");
            return 2;
        }
        std::filesystem::remove_all(dir);
        int seconds = 0;
        const std::vector<std::string> paths = RecordMinutes(source, dir, seconds);
        if (paths.empty()) {
            std::fprintf(stderr, "export_speed: no minute was recorded from %s\n", source.c_str());
            return 1;
        }
        std::fprintf(stderr, "export_speed: %zu minute files recorded\n", paths.size());

        // One core for this process and the same one for the ffmpeg child: the last core, which
        // the rest of the system uses least.
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        int core = 0;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) core = c;
        if (!PinToOneCore(core)) std::fprintf(stderr, "export_speed: cannot pin to core %d\n", core);

        GlobalProvider::IsSupportLPR = false;
        CameraWrapper::InitializeLib(false, false);
        Zelmor_ALPR_Core::ExportVideoInfoCS info;
        info.Width = kWidth;
        info.Height = kHeight;
        info.FPS = kFps;
        info.BitRate = kBitRate;
        info.TimeStartSeconds = 0;
        info.TimeEndSeconds = 86399;
        info.TimeEndDay = 18;
        info.ExportId = "bench";
        info.ExportPathList = paths;
        info.OutputVideoPath = dir + "/export.mp4";
        const std::string refOut = dir + "/ffmpeg.mp4";
        const std::string seconds30 = std::to_string(seconds);
        const std::vector<std::string> ffmpeg = {
            "taskset", "-c", std::to_string(core), "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
            "-threads", "5", "-i", source, "-t", seconds30, "-an", "-sws_flags", "bicubic", "-vf",
            "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight), "-c:v", "mpeg4", "-g", "12", "-b:v",
            std::to_string(kBitRate), "-r", std::to_string(kFps), "-threads", "5", "-f", "mp4", refOut};

        // Warm-up: both once, unmeasured, so that files and libraries are in the cache.
        GlobalProvider::cameraProvider->SetIsExporting("bench", true);
        auto r0 = CameraWrapper::ExportVideo(0, info);
        if (!r0.IsSuccess) {
            std::fprintf(stderr, "export_speed: export failed: %s\n", r0.ErrMessage.value_or("").c_str());
            return 1;
        }
        if (bench::RunChildCpuSeconds(ffmpeg) < 0) {
            std::fprintf(stderr, "export_speed: ffmpeg failed\n");
            return 1;
        }
        std::vector<double> ours, theirs;
        for (int i = 0; i < rounds; ++i) {
            double tOurs = 0, tTheirs = 0;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (i % 2 == 0)) {
                    const double t0 = bench::NowSeconds();
                    auto r = CameraWrapper::ExportVideo(0, info);
                    tOurs = bench::NowSeconds() - t0;
                    if (!r.IsSuccess) return 1;
                } else {
                    bench::RunChildCpuSeconds(ffmpeg, &tTheirs);
                }
            }
            ours.push_back(seconds / tOurs);
            theirs.push_back(seconds / tTheirs);
            std::fprintf(stderr, "export_speed: round %d: export %.2f s, ffmpeg %.2f s\n", i + 1, tOurs, tTheirs);
        }
        CameraWrapper::Exit();
        const double a = Median(ours), b = Median(theirs);
        const double ratio = a / b;
        bench::Print({"export_speed.recorded_seconds_per_second", bench::Num(a, 1), "x", bench::Num(b, 1), ">=0.95x",
                      ratio >= 0.95 ? "yes" : "no",
                      std::to_string(seconds) + " s of 1920x1080 H.264 at 4 Mbit/s in " + std::to_string(paths.size()) +
                          " minute files to 640x360 mpeg4 at 25 fps 1 Mbit/s; ratio " + bench::Num(ratio) +
                          "; both on one core; median of " + std::to_string(rounds)});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export_speed: %s\n", e.what());
        return 1;
    }
}
