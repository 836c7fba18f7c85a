// Playback pacing on the real clock: a minute of 25 fps H.264 written by the recorder, played back
// through CameraWrapper::StartPlayback without a window at speeds 1, 2 and 4, and the pictures'
// spacing as the frame observer sees them (median), against the recorded 40 ms divided by the
// speed. Then how long a StopPlayback takes to end StartPlayback while the loop pauses 2 s between
// records (speed 0.02), against the 100 ms slice of a pause.
//
//   playback_pace --file MP4 --dir WORK     (MP4: 320x240, 25 fps, H.264, a minute and more)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "live/Playback.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

// Guards g_seen, which grows while playback runs and which main polls, copies and clears between
// runs.
std::mutex g_m;
std::vector<double> g_seen;  // steady-clock seconds of each observed picture

// Takes the time stamp under the lock and does no other work, so that observing a picture barely
// delays the playback being timed.
void OnPicture(int32_t, int32_t, const AVFrame*) {
    std::lock_guard<std::mutex> g(g_m);
    g_seen.push_back(bench::NowSeconds());
}

size_t Seen() {
    std::lock_guard<std::mutex> g(g_m);
    return g_seen.size();
}

// 10:00 of a day, written by the recorder from the file's packets pushed 40 ms apart.
bool WriteMinute(const std::string& file, const std::string& root) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return false;
    avformat_find_stream_info(fmt, nullptr);
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    bool ok = false;
    if (vs >= 0) {
        std::filesystem::create_directories(root + "/10");
        // Declared outside the recorder's block so that it outlives the recorder; the real clock
        // returns only after the recorder is released and destroyed. Its hour and minute match the
        // path 10/vid_0.zlm written below.
        platform::ManualClock clock{70'000'000, {2026, 12, 18, 10, 0, 0, 0}};
        platform::UseManualClock(&clock);
        {
            RecordCamera rec;
            rec.isRecording = true;
            rec.set_enable_record_camera(true);
            rec.copyBreakMs = 0;
            rec.minuteWaitMs = 0;
            rec.add_avcodec_param(fmt->streams[vs]->codecpar, nullptr, 25);
            AVPacket* pkt = av_packet_alloc();
            int pushed = 0;
            // Packet k is pushed k * 40 ms after 10:00:00, so number 1499 falls at 59.96 s and
            // number 1500 at 10:01:00. That one extra packet opens the next minute and so
            // completes the one to be written. A shorter file ends the loop early.
            while (pushed <= 1500 && av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == vs) {
                    rec.push_video_packet(pkt);
                    // Only video packets move the clock; counting another stream's packets would
                    // stretch the recorded spacing beyond 40 ms.
                    clock.advance(40);
                    ++pushed;
                }
                // Runs for skipped streams too, since each successful av_read_frame hands over a
                // reference that has to be dropped.
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            RecordCamInfoResult r;
            rec.record_camera((root + "/10/vid_0.zlm").c_str(), &r);
            FreeRecordListTime(r);
            ok = r.totalFileSize > 0;
            rec.release();
        }
        platform::UseManualClock(nullptr);
    }
    avformat_close_input(&fmt);
    return ok;
}

Zelmor_ALPR_Core::PlaybackCameraInfoCS Info(const std::string& root, float speed) {
    Zelmor_ALPR_Core::PlaybackCameraInfoCS i;
    // 36005 seconds into the day is 10:00:05, inside the one minute that WriteMinute leaves on
    // disk.
    i.playbackTimeSeconds = 10 * 3600 + 5;
    i.speed = speed;
    i.isNeedSeekgFrame = true;
    i.recordPath = root;
    return i;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file, dir = "/tmp";
    // Arguments are taken in pairs: an unknown option is skipped with its value, and a lone last
    // argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--file") file = argv[i + 1];
        if (a == "--dir") dir = argv[i + 1];
    }
    const std::string root = dir + "/playback_pace";
    // Clears what an earlier run left, so that playback can only find the minute written now.
    std::filesystem::remove_all(root);
    if (file.empty() || !WriteMinute(file, root)) {
        std::fprintf(stderr, "playback_pace: no minute written from %s\n", file.c_str());
        return 1;
    }
    platform::SetBaseFolder(dir + "/");
    GlobalVedi::VediFunctions::UseGPU = false;
    CameraWrapper::InitializeLib(false, false);
    Playback::SetFrameObserver(&OnPicture);

    for (float speed : {1.0f, 2.0f, 4.0f}) {
        {
            std::lock_guard<std::mutex> g(g_m);
            // Must come before the thread starts, or Seen() would count the previous speed's
            // pictures and end the wait at once.
            g_seen.clear();
        }
        // StartPlayback returns only when playback ends, so it gets its own thread while main
        // waits for pictures and then stops it.
        std::thread t([&] { CameraWrapper::StartPlayback(0, Info(root, speed), 0); });
        // 101 pictures give 100 spacings: about 4 s of waiting at speed 1 and 1 s at speed 4, well
        // under the 20 s limit.
        const size_t want = 101;
        for (int waited = 0; Seen() < want && waited < 20000; waited += 10) platform::Sleep(10);
        CameraWrapper::StopPlayback(0);
        t.join();
        std::vector<double> gaps;
        {
            std::lock_guard<std::mutex> g(g_m);
            for (size_t i = 1; i < g_seen.size(); ++i) gaps.push_back((g_seen[i] - g_seen[i - 1]) * 1000);
        }
        // 40, 20 and 10 ms for the three speeds; the 25 % tolerance then accepts 30 to 50, 15 to
        // 25 and 7.5 to 12.5 ms.
        const double due = 40.0 / speed;
        bench::Result r;
        r.name = "playback.picture_spacing_x" + bench::Num(speed, 0);
        r.unit = "ms";
        r.reference = bench::Num(due, 1);
        r.target = "+-25%";
        // Too few spacings for a fair median count as a failure, not as a skipped result.
        if (gaps.size() < 50) {
            r.value = "n/a";
            r.pass = "no";
            r.note = "only " + std::to_string(gaps.size() + 1) + " pictures observed";
        } else {
            std::sort(gaps.begin(), gaps.end());
            const double median = gaps[gaps.size() / 2];
            r.value = bench::Num(median, 1);
            r.pass = std::abs(median - due) <= 0.25 * due ? "yes" : "no";
            r.note = "median of " + std::to_string(gaps.size()) + " spacings, windowless, from 10:00:05; 10th/90th " +
                     bench::Num(gaps[gaps.size() / 10], 1) + "/" + bench::Num(gaps[gaps.size() * 9 / 10], 1) + " ms";
        }
        bench::Print(r);
    }

    // Stop while the loop pauses 2 s between records.
    std::vector<double> stops;
    for (int round = 0; round < 5; ++round) {
        {
            std::lock_guard<std::mutex> g(g_m);
            g_seen.clear();
        }
        std::atomic<double> returned{0};
        std::thread t([&] {
            CameraWrapper::StartPlayback(0, Info(root, 0.02f), 0);
            returned = bench::NowSeconds();
        });
        // The second picture shows that playback is past its start-up and into the paced loop,
        // where the next record is 40 / 0.02 = 2000 ms away.
        for (int waited = 0; Seen() < 2 && waited < 20000; waited += 10) platform::Sleep(10);
        // Waits 250, 420, 590, 760 and 930 ms, all well short of 2 s and each at a different point
        // of a 100 ms slice.
        platform::Sleep(250 + 170 * round);  // somewhere inside the pause
        // Taken before the call, so the figure includes the time StopPlayback itself needs.
        const double asked = bench::NowSeconds();
        CameraWrapper::StopPlayback(0);
        t.join();
        stops.push_back((returned.load() - asked) * 1000);
    }
    std::sort(stops.begin(), stops.end());
    bench::Result s;
    s.name = "playback.stop_in_pause";
    s.unit = "ms";
    s.value = bench::Num(stops.back(), 1);
    s.reference = "100";
    s.target = "<=110ms";
    // Judges the worst round, not the median: one full 100 ms slice plus 10 ms for waking and
    // returning.
    s.pass = stops.back() <= 110 ? "yes" : "no";
    s.note = "worst of 5 stops inside a 2 s pause (speed 0.02); reference: the pause's 100 ms slice; median " +
             bench::Num(stops[stops.size() / 2], 1) + " ms";
    bench::Print(s);

    Playback::SetFrameObserver(nullptr);
    CameraWrapper::Exit();
    return 0;
}
