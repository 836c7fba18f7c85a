// zelmor export DIR --from HH:MM:SS --to HH:MM:SS --out FILE.mp4: the camera folder's record files
// of every minute from FROM to TO (DIR/<hour>/vid_<minute>.zlm, missing minutes too) as one MP4,
// through the client's export operation. Events go to standard output as JSON lines, a progress
// line per file to standard error, and a last JSON line tells what the output holds, read back
// from the file. Ctrl-C cancels the export. Exit 0 success, 1 failure, 2 bad arguments, 130
// cancelled.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "base/Console.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "record/ExportFiles.h"
#include "record/RecordFile.h"
#include "store/CameraProvider.h"

extern "C" {
#include <libavformat/avformat.h>
}

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::ExportVideoInfoCS;

namespace {

// Used when --bitrate is absent; unlike size and frame rate, the bit rate is not derived from the
// recordings.
constexpr int kDefaultBitRate = 2'000'000;
constexpr int kDefaultFps = 25;
// Only when no file of the range can be read: the export then writes no picture whatever the size.
constexpr int kFallbackWidth = 640, kFallbackHeight = 360;

void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor export DIR --from HH:MM:SS --to HH:MM:SS --out FILE.mp4 [--size WxH] [--fps N]\n"
                 "                     [--bitrate B] [--id ID]\n"
                 "  DIR        a camera's folder below records/<dd>... or bookmarks/<dd>...\n"
                 "  --size     output size (default: the first exported file's video size)\n"
                 "  --fps      output frame rate (default: measured from that file's records)\n"
                 "  --bitrate  bits per second, k and M accepted (default 2M)\n"
                 "  --id       export id (default zelmor-export-<pid>)\n");
}

// HH:MM:SS as seconds of the day, or -1.
int ParseClock(const std::string& s) {
    int h = 0, m = 0, sec = 0;
    char end = 0;
    if (std::sscanf(s.c_str(), "%d:%d:%d%c", &h, &m, &sec, &end) != 3) return -1;
    if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return -1;
    return (h * 60 + m) * 60 + sec;
}

// A whole number with an optional k or M; false for anything else or a value above int32.
bool ParseCount(const std::string& s, long long& out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value would look
    // like an error.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || end == s.c_str()) return false;
    std::string rest = end;
    if (rest == "k" || rest == "K") v *= 1000;
    else if (rest == "M" || rest == "m") v *= 1000000;
    else if (!rest.empty()) return false;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = v;
    return true;
}

// The export as asked for. from and to are seconds of the day, day comes from the folder's path,
// and the has flags tell a given value from one that TakeDefaultsFromFirstFile may still fill in.
struct Request {
    std::string dir, out, id;
    int from = -1, to = -1;
    long long width = 0, height = 0, fps = 0, bitrate = 0;
    bool hasSize = false, hasFps = false, hasBitrate = false;
    int day = 0;
};

// 0 ok, 2 refused (the message is printed).
int ParseArgs(int argc, char** argv, Request& r) {
    auto refuse = [](const std::string& what) {
        std::fprintf(stderr, "export: %s\n", what.c_str());
        Usage();
        return 2;
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) return refuse(err);
    const std::set<std::string> flags = {"--from", "--to", "--out", "--id", "--size", "--fps", "--bitrate"};
    // Values are only collected here and checked after the loop, so the flags may come in any
    // order. A flag given twice keeps its last value.
    std::map<std::string, std::string> value;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            Usage();
            return 3;
        }
        if (flags.count(a)) {
            if (i + 1 >= args.size()) return refuse(a + " needs a value");
            value[a] = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return refuse("unknown option " + a);
        } else if (r.dir.empty()) {
            r.dir = a;
        } else {
            return refuse("one DIR only");
        }
    }
    // The folder first: it must name the day as the files' paths do, since the export reads the
    // day from them.
    if (r.dir.empty()) return refuse("DIR is missing");
    std::error_code ec;
    // Made absolute and normalised as text only, so DIR need not exist. A trailing slash would
    // survive this and is stripped below, otherwise the paths built from DIR would contain a
    // double slash.
    std::string dir = std::filesystem::absolute(r.dir, ec).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    record_file::ExportFileTime t;
    // ParseExportPath wants the path of a record file, so an invented hour and minute are appended
    // to DIR. Only the day of the result is used.
    if (ec || !record_file::ParseExportPath(dir + "/0/vid_0.zlm", t))
        return refuse("DIR must lie below records/<dd>... or bookmarks/<dd>...: " + r.dir);
    r.dir = dir;
    r.day = t.day;

    // A missing time and a malformed one both end as -1 and share one message.
    r.from = value.count("--from") ? ParseClock(value["--from"]) : -1;
    r.to = value.count("--to") ? ParseClock(value["--to"]) : -1;
    if (r.from < 0) return refuse("--from HH:MM:SS is missing or malformed");
    if (r.to < 0) return refuse("--to HH:MM:SS is missing or malformed");
    // The [] operator adds an empty entry for an absent flag, so an absent --out and an empty one
    // are treated alike. The same goes for --id, which then gets a name with the process number.
    r.out = value["--out"];
    if (r.out.empty()) return refuse("--out FILE.mp4 is missing");
    r.id = value["--id"];
    if (r.id.empty()) r.id = "zelmor-export-" + std::to_string(getpid());
    if (value.count("--size")) {
        const std::string& v = value["--size"];
        // Splits at the first small x: "1280x720" gives 1280 and 720. "1280x" fails because
        // ParseCount refuses the empty second half. The k suffix works here too, so "2kx1k" means
        // 2000 by 1000.
        const size_t x = v.find('x');
        if (x == std::string::npos || !ParseCount(v.substr(0, x), r.width) || !ParseCount(v.substr(x + 1), r.height))
            return refuse("--size wants WxH, not " + v);
        if (r.width <= 0 || r.height <= 0) return refuse("--size must be positive: " + v);
        r.hasSize = true;
    }
    // Each row ties a flag to the fields of r it fills, so both numbers go through the same
    // checks, and the has flag is set only once the value is known to be positive.
    const struct {
        const char* flag;
        long long* out;
        bool* has;
    } numbers[] = {{"--fps", &r.fps, &r.hasFps}, {"--bitrate", &r.bitrate, &r.hasBitrate}};
    for (const auto& n : numbers) {
        if (!value.count(n.flag)) continue;
        const std::string& v = value[n.flag];
        if (!ParseCount(v, *n.out)) return refuse(std::string(n.flag) + " wants a number, not " + v);
        if (*n.out <= 0) return refuse(std::string(n.flag) + " must be positive: " + v);
        *n.has = true;
    }
    return 0;
}

// Every minute from the start's to the end's, present or not.
std::vector<std::string> MinutePaths(const Request& r) {
    std::vector<std::string> paths;
    for (int m = r.from / 60; m <= r.to / 60; ++m)
        paths.push_back(r.dir + "/" + std::to_string(m / 60) + "/vid_" + std::to_string(m % 60) + ".zlm");
    return paths;
}

// The size and frame rate of the first file that can be read, for the defaults.
void TakeDefaultsFromFirstFile(const std::vector<std::string>& paths, Request& r) {
    for (const std::string& p : paths) {
        record_file::RecordFileReader reader;
        record_file::ReadOptions options;
        options.honourAbsentAudioMark = true;
        if (reader.open(p, options) != record_file::ReadCode::Ok) continue;
        const auto& par = reader.header().videoCodecPar;
        if (par.width <= 0 || par.height <= 0) continue;
        if (!r.hasSize) {
            r.width = par.width;
            r.height = par.height;
        }
        if (!r.hasFps) {
            const double rate = record_file::MeasureVideoRate(reader);
            // A measured 24.97 becomes 25. A rate below 1 could round to 0, so the default
            // replaces it.
            r.fps = rate >= 1 ? std::lround(rate) : kDefaultFps;
            std::fprintf(stderr, "export: %lld pictures a second, measured from %s\n", r.fps, p.c_str());
        }
        return;
    }
}

// What the written file holds, read back.
struct OutputFacts {
    bool exists = false;
    long long frames = 0;
    double duration = 0;
    bool audio = false;
};

// Works on the finished file, independently of what the export reported. A file that exists but
// can't be opened as media returns with exists set and the rest at zero.
OutputFacts ReadBack(const std::string& path) {
    OutputFacts f;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return f;
    f.exists = true;
    AVFormatContext* fmt = nullptr;
    // On failure FFmpeg frees the context itself, so this early return has nothing to close.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return f;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        // Without a video stream the result is negative, which keeps the packet loop from running.
        int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) f.audio = true;
        // The duration counts in units of AV_TIME_BASE, a millionth of a second, so 12500000
        // becomes 12.5. An unknown duration is a negative value and stays 0 here.
        if (fmt->duration > 0) f.duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
        AVPacket* pkt = av_packet_alloc();
        // Frames are counted as packets of the video stream, without decoding them. Each packet
        // read must be released before the next one, or its data would leak.
        while (video >= 0 && pkt && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == video) ++f.frames;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return f;
}

// The progress of the running export, from its events.
struct Progress {
    std::string id;
    size_t total = 0;
    size_t done = 0;
};
Progress g_progress;
std::mutex g_progressMutex;

// Receives the library's events. Each one is printed as JSON, and only EXPORT_PROCESS moves the
// progress on, once per event. The lock spans both the count and the print, so progress lines
// can't appear out of order if events come from several threads.
void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    PrintEventJson(msg, d1, d2, v1, v2);
    if (msg != EXPORT_PROCESS) return;
    const std::string* text = d1.get<std::string>();
    std::lock_guard<std::mutex> g(g_progressMutex);
    ++g_progress.done;
    std::fprintf(stderr, "export: %zu/%zu %02d:%02d %s\n", g_progress.done, g_progress.total, v1, v2,
                 text ? text->c_str() : "ok");
}

// A signal handler may do very little, and setting a flag of this type is allowed. Printing and
// clearing the export id are left to the watcher thread in RunExport.
volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

// Runs in a fixed sequence: arguments, defaults, library start, signal handlers, the export with a
// watcher beside it, then reading the output back and taking everything down again.
int RunExport(int argc, char** argv) {
    Request r;
    const int parsed = ParseArgs(argc, argv, r);
    if (parsed == 3) return 0;
    if (parsed) return parsed;

    // An end before the start gives an empty list, and the export is still run with it; equal
    // times give one minute.
    const std::vector<std::string> paths = r.to >= r.from ? MinutePaths(r) : std::vector<std::string>{};
    TakeDefaultsFromFirstFile(paths, r);
    if (!r.hasBitrate) r.bitrate = kDefaultBitRate;
    // Still zero here when neither --fps nor a readable file gave a rate.
    if (r.fps <= 0) r.fps = kDefaultFps;
    if (r.width <= 0 || r.height <= 0) {
        r.width = kFallbackWidth;
        r.height = kFallbackHeight;
    }

    ExportVideoInfoCS info;
    info.Width = static_cast<int32_t>(r.width);
    info.Height = static_cast<int32_t>(r.height);
    info.FPS = static_cast<int32_t>(r.fps);
    info.BitRate = static_cast<int32_t>(r.bitrate);
    info.TimeStartSeconds = r.from;
    info.TimeEndSeconds = r.to;
    info.TimeEndDay = r.day;
    info.ExportId = r.id;
    info.ExportPathList = paths;
    info.OutputVideoPath = r.out;
    {
        // Set before the callback is installed, so the first progress event already finds the
        // right total.
        std::lock_guard<std::mutex> g(g_progressMutex);
        g_progress = {r.id, paths.size(), 0};
    }

    // Done before the library starts, since standard output has to carry nothing but JSON lines.
    console::SetConsoleStream(stderr);
    GlobalProvider::IsSupportLPR = false;
    SetCSWrapperFuntion(&OnEvent);
    CameraWrapper::InitializeLib(false, false);
    std::fprintf(stderr, "export: %zu minute(s) of %s into %s, %dx%d, %d fps, %d bit/s\n", paths.size(),
                 r.dir.c_str(), r.out.c_str(), info.Width, info.Height, info.FPS, info.BitRate);

    // Ctrl-C clears the export id; the export sees it before its next record.
    g_interrupted = 0;
    struct sigaction sa {}, oldInt {}, oldTerm {};
    sa.sa_handler = &OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // The previous handlers are saved so they can be put back after the export. SIGTERM cancels in
    // the same way as SIGINT.
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};
    // Must come before the watcher starts. Otherwise an early Ctrl-C could clear the id first and
    // this call would set it again, losing the cancellation.
    GlobalProvider::cameraProvider->SetIsExporting(r.id, true);
    // ExportVideo occupies the calling thread, so a second one polls the signal flag every 20 ms.
    // The exchange lets the cancellation happen once, and further signals change nothing while the
    // export winds down.
    std::thread watcher([&] {
        while (!finished.load()) {
            if (g_interrupted && !cancelled.exchange(true)) {
                std::fprintf(stderr, "export: cancelling\n");
                GlobalProvider::cameraProvider->SetIsExporting(r.id, false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    Zelmor_ALPR_Core::ExportVideoResult result = CameraWrapper::ExportVideo(0, info);
    // The watcher uses local variables by reference, so it has to be stopped and joined before
    // they go out of scope. After the join cancelled no longer changes.
    finished = true;
    watcher.join();
    GlobalProvider::cameraProvider->SetIsExporting(r.id, false);
    // From here on a signal acts as it did before the command, so reading back a large file can be
    // interrupted.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);

    const OutputFacts facts = ReadBack(r.out);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", facts.duration);
    const std::string error = result.ErrMessage.value_or("");
    PrintJsonLine("{\"output\": " + (facts.exists ? JsonString(r.out) : std::string("null")) +
                  ", \"success\": " + (result.IsSuccess && !cancelled ? "true" : "false") +
                  ", \"error\": " + (error.empty() ? std::string("null") : JsonString(error)) +
                  ", \"cancelled\": " + (cancelled ? "true" : "false") + ", \"frames\": " +
                  std::to_string(facts.frames) + ", \"duration\": " + duration +
                  ", \"audio\": " + (facts.audio ? "true" : "false") + "}");
    // The library is shut down while the callback and the console stream are still in place; both
    // are taken away afterwards.
    CameraWrapper::Exit();
    SetCSWrapperFuntion(nullptr);
    console::SetConsoleStream(nullptr);
    // 130 is 128 plus the number of SIGINT, the shell's convention. A cancellation by SIGTERM
    // gives the same code.
    if (cancelled) return 130;
    return result.IsSuccess ? 0 : 1;
}

// The first argument can't be plain export, which is a C++ keyword.
ZELMOR_COMMAND(export_mp4, "export",
               "DIR --from HH:MM:SS --to HH:MM:SS --out FILE.mp4 [--size WxH --fps N --bitrate B] [--id ID]",
               "the record files of a time range as one MP4 (MPEG-4 Part 2, no audio); Ctrl-C cancels",
               RunExport);
