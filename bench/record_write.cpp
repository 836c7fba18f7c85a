// Writing a finished minute from a full packet ring into a record file with the writer as it
// ships (its pauses between batches of records included), against a plain sequential write of the
// same bytes in the same run: the time a minute takes, and how long the client's call holds the
// recorder's lock while a second thread keeps asking for it, as the player's pushes do. A second
// pair ends both sides with fsync, so that its figure says what reaches the disk. The writer
// without its pauses is an informational row.
//
//   record_write --dir DIR [--rounds N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

#include "BenchCommon.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"

namespace {

constexpr int kFps = 25;
constexpr int kGop = 50;
constexpr int kKeyBytes = 120 * 1024;  // a 1080p camera at about 4 Mbit/s
constexpr int kDeltaBytes = 17 * 1024;

std::vector<uint8_t> RandomBytes(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&b[i], &v, 8);
    }
    return b;
}

void FillVideoPar(AVCodecParameters* p) {
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = AV_CODEC_ID_H264;
    p->width = 1920;
    p->height = 1080;
    p->format = AV_PIX_FMT_YUV420P;
    p->profile = 100;
    p->level = 40;
    p->bit_rate = 4000000;
    p->extradata = static_cast<uint8_t*>(av_mallocz(40 + AV_INPUT_BUFFER_PADDING_SIZE));
    p->extradata_size = 40;
}

struct Bench {
    platform::ManualClock clock{50'000'000, {2026, 12, 18, 10, 3, 0, 0}};
    RecordCamera rec;
    AVCodecParameters* par = avcodec_parameters_alloc();
    std::vector<uint8_t> payload = RandomBytes(kKeyBytes);
    int64_t seq = 0;

    Bench() {
        platform::UseManualClock(&clock);
        FillVideoPar(par);
        rec.cameraId = 1;
        rec.isRecording = true;
        rec.set_enable_record_camera(true);
        rec.add_avcodec_param(par, nullptr, kFps);
    }
    ~Bench() {
        rec.release();
        platform::UseManualClock(nullptr);
        avcodec_parameters_free(&par);
    }
    void push(bool key) {
        AVPacket* p = av_packet_alloc();
        const int n = key ? kKeyBytes : kDeltaBytes;
        av_new_packet(p, n);
        std::memcpy(p->data, payload.data(), static_cast<size_t>(n));
        p->flags = key ? AV_PKT_FLAG_KEY : 0;
        p->pts = p->dts = seq * 3600;
        p->duration = 3600;
        ++seq;
        rec.push_video_packet(p);
        av_packet_free(&p);
        clock.advance(1000 / kFps);
    }
    // Two whole minutes at the camera's rate (10:03 and 10:04) fill the ring; the first packet of
    // 10:05 closes 10:04, which the client then writes.
    void fill() {
        for (int i = 0; i < 2 * 60 * kFps; ++i) push(i % kGop == 0);
        clock.set_local_time({2026, 12, 18, 10, 5, 0, 0});
        push(true);
    }
};

long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Flushes the file at path to the disk.
bool SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The reference: the same bytes (the record file's own content, held in memory) written with
// write(2) in 1 MiB pieces from start to end, then (sync) flushed to the disk, then closed.
bool PlainWrite(const std::string& path, const std::vector<uint8_t>& buf, bool sync = false) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const long long bytes = static_cast<long long>(buf.size());
    long long done = 0;
    while (done < bytes) {
        size_t n = static_cast<size_t>(std::min<long long>(1 << 20, bytes - done));
        ssize_t w = ::write(fd, buf.data() + done, n);
        if (w <= 0) {
            ::close(fd);
            return false;
        }
        done += w;
    }
    const bool synced = !sync || ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

}  // namespace

using bench::Median;

int main(int argc, char** argv) {
    try {
        const std::string dir = bench::Arg(argc, argv, "--dir", "/tmp");
        const int rounds = std::max(1, std::atoi(bench::Arg(argc, argv, "--rounds", "15").c_str()));
        std::filesystem::create_directories(dir);
        Bench b;
        b.fill();
        RecordCamera::State st = b.rec.state();
        std::fprintf(stderr, "record_write: ring %d slots, write index %d, completed minute [%d, %d)\n", st.ringSize,
                     st.writeIndex, st.fromIndex, st.toIndex);

        // Each variant alternates the writer with the plain write (which of the two goes first
        // alternates too) so that both see the same state of the disk cache.
        std::vector<uint8_t> plainBuf;
        long long fileBytes = 0;
        const int records = 60 * kFps;
        struct Timing {
            double rec = 0, plain = 0;  // seconds, medians
            bool ok = true;
        };
        auto measure = [&](uint32_t breakMs, bool sync, int n) {
            b.rec.copyBreakMs = breakMs;
            std::vector<double> recTimes, plainTimes;
            Timing t;
            for (int i = 0; i < n && t.ok; ++i) {
                const std::string rp = dir + "/minute_" + std::to_string(i) + ".rec";
                const std::string pp = dir + "/plain_" + std::to_string(i) + ".bin";
                RecordCamInfoResult r;
                double p0 = 0, p1 = 0;
                const bool plainFirst = i % 2 == 1 && !plainBuf.empty();
                if (plainFirst) {
                    p0 = bench::NowSeconds();
                    t.ok = PlainWrite(pp, plainBuf, sync);
                    p1 = bench::NowSeconds();
                }
                const double t0 = bench::NowSeconds();
                b.rec.record_camera(rp.c_str(), &r);
                if (sync) t.ok = t.ok && SyncFile(rp);
                const double t1 = bench::NowSeconds();
                fileBytes = FileSize(rp);
                if (r.totalFileSize <= 0 || fileBytes <= 0) {
                    std::fprintf(stderr, "record_write: the minute was not written\n");
                    t.ok = false;
                }
                if (plainBuf.empty() && t.ok) {
                    std::ifstream in(rp, std::ios::binary);
                    plainBuf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                if (!plainFirst && t.ok) {
                    p0 = bench::NowSeconds();
                    t.ok = PlainWrite(pp, plainBuf, sync);
                    p1 = bench::NowSeconds();
                }
                recTimes.push_back(t1 - t0);
                plainTimes.push_back(p1 - p0);
                if (r.listTime) delete[] r.listTime;
                std::filesystem::remove(rp);
                std::filesystem::remove(pp);
            }
            t.rec = Median(recTimes);
            t.plain = Median(plainTimes);
            return t;
        };
        const uint32_t shipped = b.rec.copyBreakMs.load();
        const Timing fast = measure(0, false, rounds);
        const Timing asShipped = measure(shipped, false, std::max(3, rounds / 3));
        const Timing synced = measure(shipped, true, std::max(3, rounds / 3));
        if (!fast.ok || !asShipped.ok || !synced.ok) {
            std::fprintf(stderr, "record_write: a write failed\n");
            return 1;
        }
        const std::string minute = "one minute of 1080p at 4 Mbit/s (" + std::to_string(records) + " packets, " +
                                   bench::Num(fileBytes / 1e6, 1) + " MB) from a full 3000-slot ring";
        bench::Print({"record_write.minute_as_shipped", bench::Num(asShipped.rec * 1e3, 0), "ms", bench::Num(asShipped.plain * 1e3, 1),
                      "stated", "-",
                      minute + "; the writer as it ships, with its " + std::to_string(shipped) +
                          " ms pauses between batches of 100 records (they keep the live push's stalls short)",
                      "write(2) of the same bytes in 1 MiB pieces"});
        bench::Print({"record_write.minute_with_fsync", bench::Num(synced.rec * 1e3, 0), "ms", bench::Num(synced.plain * 1e3, 1),
                      "stated", "-", "the same as shipped, each side ended with fsync: what reaches the disk",
                      "write(2) of the same bytes, then fsync"});
        const double ratio = fast.rec > 0 ? fast.plain / fast.rec : 0;  // the writer's rate over the plain write's
        bench::Print({"record_write.throughput_without_pauses", bench::Num(fileBytes / fast.rec / 1e6, 0), "MB/s",
                      bench::Num(fileBytes / fast.plain / 1e6, 0), ">=0.9x", ratio >= 0.9 ? "yes" : "no",
                      "informational: differs from the product, the writer's pauses set to 0; ratio " + bench::Num(ratio) +
                          "; median of " + std::to_string(rounds),
                      "write(2) of the same bytes in 1 MiB pieces"});

        // Lock: the writer as shipped (pauses between batches), while a prober asks for the lock
        // every 100 microseconds and times each wait. The sum of the waits is the time the call
        // held the lock against the player; the longest is the player's worst stall.
        b.rec.copyBreakMs = shipped;
        std::atomic<bool> stop{false};
        std::atomic<bool> measuring{false};
        double sumWait = 0, maxWait = 0, callSeconds = 0;
        std::thread prober([&] {
            while (!stop.load()) {
                const double t0 = bench::NowSeconds();
                (void)b.rec.state();
                const double w = bench::NowSeconds() - t0;
                if (measuring.load() && w > 20e-6) {
                    sumWait += w;
                    maxWait = std::max(maxWait, w);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        std::vector<double> sums, maxes;
        const int lockRounds = 3;
        for (int i = 0; i < lockRounds; ++i) {
            const std::string rp = dir + "/locked_" + std::to_string(i) + ".rec";
            RecordCamInfoResult r;
            measuring = true;
            const double t0 = bench::NowSeconds();
            b.rec.record_camera(rp.c_str(), &r);
            callSeconds = bench::NowSeconds() - t0;
            measuring = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sums.push_back(sumWait * 1e3);
            maxes.push_back(maxWait * 1e3);
            sumWait = 0;
            maxWait = 0;
            if (r.listTime) delete[] r.listTime;
            std::filesystem::remove(rp);
        }
        stop = true;
        prober.join();
        const double held = *std::max_element(sums.begin(), sums.end());
        const double worst = *std::max_element(maxes.begin(), maxes.end());
        bench::Print({"record_write.lock_held_per_minute", bench::Num(held, 2), "ms", "-", "<=5ms", held <= 5 ? "yes" : "no",
                      "sum of the waits of a prober thread during one client call (worst of " + std::to_string(lockRounds) +
                          "); the call itself took " + bench::Num(callSeconds * 1e3, 0) + " ms with its pauses"});
        bench::Print({"record_write.lock_longest_hold", bench::Num(worst, 2), "ms", "-", "<=5ms", worst <= 5 ? "yes" : "no",
                      "longest single wait of the prober during the writer as shipped: the live push's worst stall"});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_write: %s\n", e.what());
        return 1;
    }
}
