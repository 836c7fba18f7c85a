// Cutting a 60 s motion clip of a 1080p H.264 camera at 4 Mbit/s from a full packet ring into an
// MP4 file, against `ffmpeg -c copy` of the same packets in the same run; and the longest wait of
// a thread that keeps pushing into the ring meanwhile, as the camera's player does.
//
//   clip_write --source FILE.mp4 --dir DIR [--rounds N]
// FILE.mp4 holds the 60 s of video (bench/run makes it); its packets fill the ring.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"

namespace {

// The manual clock moves by this much per pushed packet; it has to agree with the frame rate of 25
// given to add_avcodec_param (1000 / 25 = 40).
constexpr uint64_t kStepMs = 40;  // 25 fps

// Owns the codec parameters and the packets for the whole run: the pusher thread reads from
// packets until it is joined, so the object has to outlive that thread.
struct Source {
    AVCodecParameters* par = avcodec_parameters_alloc();
    std::vector<AVPacket*> packets;
    ~Source() {
        for (AVPacket*& p : packets) av_packet_free(&p);
        avcodec_parameters_free(&par);
    }
    bool read(const std::string& path) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return false;
        // A failed stream probe gives -1 just as a file without video does; both skip the reading,
        // still close the input and end in false because no packet was kept.
        int vs = avformat_find_stream_info(fmt, nullptr) >= 0
                     ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                     : -1;
        if (vs >= 0) {
            avcodec_parameters_copy(par, fmt->streams[vs]->codecpar);
            AVPacket* p = av_packet_alloc();
            while (av_read_frame(fmt, p) >= 0) {
                // The clone holds its own reference to the data, so it stays valid after p is
                // unreferenced for the next read and after the input is closed.
                if (p->stream_index == vs) packets.push_back(av_packet_clone(p));
                av_packet_unref(p);
            }
            av_packet_free(&p);
        }
        avformat_close_input(&fmt);
        return !packets.empty();
    }
};

// Counts the packets of every stream, or gives -1 when the file cannot be opened; an openable file
// without packets gives 0.
int PacketsIn(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return -1;
    int n = 0;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
        ++n;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return n;
}

}  // namespace

using bench::Median;

int main(int argc, char** argv) {
    try {
        const std::string sourcePath = bench::Arg(argc, argv, "--source", "");
        const std::string dir = bench::Arg(argc, argv, "--dir", "/tmp");
        // Text that is no number becomes 0 and is raised to 1, so the medians have at least one
        // sample.
        const int rounds = std::max(1, std::atoi(bench::Arg(argc, argv, "--rounds", "9").c_str()));
        std::filesystem::create_directories(dir);
        Source src;
        if (!src.read(sourcePath)) {
            std::fprintf(stderr, "clip_write: cannot read %s\n", sourcePath.c_str());
            return 1;
        }
        const int clipPackets = static_cast<int>(src.packets.size());

        // Declared before the recorder, so it is destroyed after it.
        platform::ManualClock clock{50'000'000};
        platform::UseManualClock(&clock);
        RecordCamera rec;
        rec.cameraId = 1;
        rec.isRecording = true;
        rec.enableMotionRecord = true;
        rec.add_avcodec_param(src.par, nullptr, 25);
        // The ring full: the source twice (3000 slots), its second pass the clip.
        size_t next = 0;
        // The clock advances after the push, so the newest packet is one step older than the tick.
        // next has no lock: once the pusher runs, only that thread may call this.
        auto push = [&] {
            rec.push_video_packet(src.packets[next]);
            next = (next + 1) % src.packets.size();
            clock.advance(kStepMs);
        };
        for (int i = 0; i < 2 * clipPackets; ++i) push();
        std::fprintf(stderr, "clip_write: %d packets a clip, ring of %d slots\n", clipPackets, rec.state().ringSize);

        // A pusher at about a camera's rate times every push while clips are written.
        std::atomic<bool> stop{false}, measuring{false};
        std::atomic<int64_t> longestNs{0};
        std::atomic<int> pushesDuring{0};
        std::thread pusher([&] {
            while (!stop.load()) {
                const double t0 = bench::NowSeconds();
                push();
                const auto ns = static_cast<int64_t>((bench::NowSeconds() - t0) * 1e9);
                if (measuring.load()) {
                    ++pushesDuring;
                    // A plain compare and store is enough because the pusher is the only writer.
                    if (ns > longestNs.load()) longestNs = ns;
                }
                // The pause is real time while each push adds 40 ms to the manual clock, so the
                // camera's time runs up to about 20 times faster than real time.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

        std::vector<double> ours, reference;
        int written = 0;
        for (int i = 0; i < rounds; ++i) {
            const std::string clip = dir + "/clip_" + std::to_string(i) + ".mp4";
            const std::string copy = dir + "/copy_" + std::to_string(i) + ".mp4";
            // The last 60 s of the ring, up to its newest slot.
            const uint64_t now = clock.tick();
            // Half a step back puts both limits between two pushes, so none falls on a limit. With
            // 1500 packets and a tick of 50120000, the range is 50059980 to 50119980 and spans the
            // pushes at 50060000 to 50119960, which are 1500.
            const uint64_t end = now - kStepMs / 2, start = end - clipPackets * kStepMs;
            measuring = true;
            const double t0 = bench::NowSeconds();
            const bool ok = rec.motion_record(clip.c_str(), start, end);
            const double t1 = bench::NowSeconds();
            measuring = false;
            // Counted after t1, so reading the clip back does not add to its time.
            written = ok ? PacketsIn(clip) : -1;
            if (!ok || written <= 0) {
                // The thread has to be joined before any return, as destroying a joinable
                // std::thread ends the program.
                stop = true;
                pusher.join();
                std::fprintf(stderr, "clip_write: the clip was not written\n");
                return 1;
            }
            const double t2 = bench::NowSeconds();
            // The processor seconds only tell whether the child failed; the reference rate uses
            // the elapsed time from t2 to t3.
            const double rc = bench::RunChildCpuSeconds(
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", sourcePath, "-map", "0:v", "-c", "copy", copy});
            const double t3 = bench::NowSeconds();
            if (rc < 0) {
                stop = true;
                pusher.join();
                std::fprintf(stderr, "clip_write: ffmpeg -c copy failed\n");
                return 1;
            }
            ours.push_back(written / (t1 - t0));
            reference.push_back(PacketsIn(copy) / (t3 - t2));
            std::filesystem::remove(clip);
            std::filesystem::remove(copy);
        }
        // Joined first because the pusher still advances the clock and updates the longest wait,
        // which is read below.
        stop = true;
        pusher.join();
        // The platform holds a pointer to the local clock, so it is cleared before the clock goes
        // out of scope.
        platform::UseManualClock(nullptr);

        const double rate = Median(ours), ref = Median(reference), ratio = rate / ref;
        bench::Print({"clip_write.packets_per_second", bench::Num(rate, 0), "packets/s", bench::Num(ref, 0), ">=0.9x",
                      ratio >= 0.9 ? "yes" : "no",
                      "60 s clip of 1080p H.264 at 4 Mbit/s (" + std::to_string(written) +
                          " packets) from a full ring into MP4, against ffmpeg -c copy of the same packets (its process "
                          "start and file reading included); ratio " + bench::Num(ratio) + "; median of " +
                          std::to_string(rounds),
                      "ffmpeg -c copy of the same packets"});
        const double worst = longestNs.load() / 1e6;
        bench::Print({"clip_write.push_longest_wait", bench::Num(worst, 3), "ms", "-", "<=5ms", worst <= 5 ? "yes" : "no",
                      "longest push of a thread pushing every 2 ms while the clips were written (" +
                          std::to_string(pushesDuring.load()) + " pushes)"});
        // A missed target shows only as "no" in the printed rows; the exit code reports failures
        // to measure.
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clip_write: %s\n", e.what());
        return 1;
    }
}
