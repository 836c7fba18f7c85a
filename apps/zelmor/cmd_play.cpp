// zelmor play DIR --from HH:MM:SS [--to HH:MM:SS] [--speed X] [--window] [--camera N]: plays a
// camera's record files (DIR holds its hour folders, as `zelmor record --out` writes them) from a
// second of the day, with the index seek, as a client does. Every event goes to standard output as
// a JSON line. When playback ends before TO at a missing, damaged or non-following minute, a
// PLAYBACK_GAP line names the files passed over and playback goes on from the next later second
// with a key frame; at TO the main thread stops it. A summary goes to standard error.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "live/Playback.h"
#include "platform/Platform.h"
#include "record/PlaybackFiles.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::PlaybackCameraInfoCS;
using namespace record_file;

namespace {

constexpr int kDayEnd = 86400;

void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor play DIR --from HH:MM:SS [--to HH:MM:SS] [--speed X] [--window] [--camera N]\n"
                 "  DIR          a camera's hour folders (DIR/<hour>/vid_<minute>.zlm)\n"
                 "  --from T     second of the day to play from\n"
                 "  --to T       stop there (default: the end of the day)\n"
                 "  --speed X    speed factor above 0 (default 1)\n"
                 "  --window     draw into an X11 window of its own\n"
                 "  --camera N   the camera id to play as, 0 to 99 (default 0)\n");
}

// HH:MM:SS as a second of the day; -1 when it is not one.
int ParseTime(const std::string& t) {
    int h = -1, m = -1, s = -1;
    char tail = 0;
    if (std::sscanf(t.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail) != 3) return -1;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
    return (h * 60 + m) * 60 + s;
}

std::string Clock(int t) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", t / 3600, (t % 3600) / 60, t % 60);
    return b;
}

// What the callback saw, read by the main thread.
struct Progress {
    std::atomic<int> camera{0};
    std::atomic<int> lastTime{-1};  // last UPDATE_PLAYBACK_TIME of the camera
    std::atomic<int> times{0};
    std::atomic<long> pictures{0};
};
Progress g_progress;

void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    PrintEventJson(msg, d1, d2, v1, v2);
    if (msg == UPDATE_PLAYBACK_TIME) {
        g_progress.lastTime = v1;
        ++g_progress.times;
    }
}

void OnPicture(int32_t cam, int32_t, const AVFrame*) {
    if (cam == g_progress.camera.load()) ++g_progress.pictures;
}

struct GapFile {
    std::string path;
    std::string reason;
};

// The first fault of a file's records (Ok when they read to the last one); at: where it lies.
ReadCode DamageOf(const std::string& path, int64_t& at) {
    RecordFileReader rd;
    if (rd.open(path, ReadOptions{true}) != ReadCode::Ok) return ReadCode::NotOpen;
    Record r;
    ReadCode c;
    int records = 0;
    while ((c = rd.next(r)) == ReadCode::Ok) {
        if (r.header.isLast) return ReadCode::Ok;
        ++records;
    }
    // records that end without the last one flagged play to their end all the same
    if (c == ReadCode::End && records > 0) return ReadCode::Ok;
    at = rd.position();
    return c;
}

// One minute file as playback would find it: the reason it cannot be played from its start
// ("" when it can), and where the damage in its records begins (-1 when there is none).
struct MinuteFile {
    std::string path, reason;
    int64_t damageAt = -1;
    bool open = false;
};

MinuteFile Examine(PlaybackFiles& pf, const std::string& dir, int h, int m) {
    MinuteFile f;
    const PlaybackOpen open = pf.open_current(dir.c_str(), h, m);
    f.path = pf.current_name().empty() ? dir + "/" + std::to_string(h) + "/vid_" + std::to_string(m) + ".zlm"
                                       : pf.current_name();
    if (open == PlaybackOpen::Missing) {
        f.reason = "missing";
    } else if (open == PlaybackOpen::Failure) {
        f.reason = pf.current_code() == ReadCode::Ok ? "no video" : ReadCodeText(pf.current_code());
    } else {
        f.open = true;
        const ReadCode damage = DamageOf(f.path, f.damageAt);
        if (damage != ReadCode::Ok) f.reason = ReadCodeText(damage);
    }
    return f;
}

// Where playback goes on after it ended with `lastPlayed` the last second reported (-1: none):
// the next second from `first` on, before `to`, whose minute file opens and whose key-frame entry
// lies before any damage. The files passed over, and a damaged one that ended playback, go into
// files. -1: none before `to`.
int NextStart(const std::string& dir, int lastPlayed, int first, int to, std::vector<GapFile>& files) {
    PlaybackFiles pf;
    if (lastPlayed >= 0 && lastPlayed / 60 != first / 60) {
        const MinuteFile f = Examine(pf, dir, lastPlayed / 3600, (lastPlayed % 3600) / 60);
        if (!f.reason.empty()) files.push_back({f.path, f.reason});
    }
    const bool endedAtMinute = lastPlayed >= 0 && lastPlayed % 60 == 59;
    for (int s = first; s < to && s < kDayEnd; s = (s / 60 + 1) * 60) {
        const MinuteFile f = Examine(pf, dir, s / 3600, (s % 3600) / 60);
        int start = -1;
        for (int k = s % 60; f.open && k < 60 && start < 0; ++k) {
            const int64_t entry = pf.current().key_frame_offset(k);
            if (entry >= 0 && (f.damageAt < 0 || entry < f.damageAt)) start = (s / 60) * 60 + k;
        }
        if (!f.reason.empty()) {
            files.push_back({f.path, f.reason});
        } else if (s == first && endedAtMinute && s % 60 == 0 && !pf.follows_on()) {
            files.push_back({f.path, "does not follow on"});
        } else if (f.open && start < 0) {
            files.push_back({f.path, "no key frame"});
        }
        if (start >= 0 && start < to) return start;
    }
    return -1;
}

void PrintGap(int from, int to, const std::vector<GapFile>& files) {
    std::string line = "{\"event\": \"PLAYBACK_GAP\", \"from\": " + std::to_string(from) + ", \"to\": " +
                       std::to_string(to) + ", \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) line += ", ";
        line += "{\"path\": " + JsonString(files[i].path) + ", \"reason\": " + JsonString(files[i].reason) + "}";
    }
    PrintJsonLine(line + "]}");
}

// An X11 window of the program's own, closed with the object.
struct OwnWindow {
    Display* display = nullptr;
    unsigned long id = 0;
    OwnWindow() {
        XInitThreads();
        display = XOpenDisplay(nullptr);
        if (!display) return;
        const int s = DefaultScreen(display);
        id = XCreateSimpleWindow(display, RootWindow(display, s), 20, 20, 640, 480, 0, BlackPixel(display, s),
                                 BlackPixel(display, s));
        XStoreName(display, id, "zelmor play");
        XMapWindow(display, id);
        XSync(display, False);
    }
    ~OwnWindow() {
        if (!display) return;
        if (id) XDestroyWindow(display, id);
        XCloseDisplay(display);
    }
};

}  // namespace

int RunPlay(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "play: %s\n", err.c_str());
        return Usage(), 2;
    }
    std::string dir;
    int from = -1, to = kDayEnd, camera = 0;
    double speed = 1.0;
    bool window = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--from" && hasValue) {
            from = ParseTime(args[++i]);
            if (from < 0) return Usage(), 2;
        } else if (a == "--to" && hasValue) {
            to = ParseTime(args[++i]);
            if (to < 0) return Usage(), 2;
        } else if (a == "--speed" && hasValue) {
            char* end = nullptr;
            speed = std::strtod(args[++i].c_str(), &end);
            if (!end || *end != '\0' || !std::isfinite(speed) || speed <= 0) return Usage(), 2;
        } else if (a == "--camera" && hasValue) {
            char* end = nullptr;
            const long n = std::strtol(args[++i].c_str(), &end, 10);
            if (!end || *end != '\0' || n < 0 || n > 99) return Usage(), 2;
            camera = static_cast<int>(n);
        } else if (a == "--window") {
            window = true;
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "play: unknown option %s\n", a.c_str());
            return Usage(), 2;
        } else if (dir.empty()) {
            dir = a;
        } else {
            std::fprintf(stderr, "play: one DIR only\n");
            return Usage(), 2;
        }
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || from < 0 || to <= from) return Usage(), 2;

    console::SetConsoleStream(stderr);
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    g_progress.camera = camera;
    SetCSWrapperFuntion(&OnEvent);
    Playback::SetFrameObserver(&OnPicture);
    CameraWrapper::InitializeLib(false, false);
    std::unique_ptr<OwnWindow> own;
    if (window) {
        own = std::make_unique<OwnWindow>();
        if (!own->id) std::fprintf(stderr, "play: no X display, playing without drawing\n");
    }
    const uint64_t handle = own ? own->id : 0;

    int start = from, gaps = 0;
    while (start >= 0 && start < to) {
        g_progress.lastTime = -1;
        PlaybackCameraInfoCS info;
        info.playbackTimeSeconds = start;
        info.speed = static_cast<float>(speed);
        info.isNeedSeekgFrame = true;
        info.recordPath = dir;
        std::atomic<bool> ended{false};
        std::thread player([&] {
            try {
                CameraWrapper::StartPlayback(camera, info, handle);
            } catch (...) {
                std::fprintf(stderr, "play: playback failed\n");
            }
            ended = true;
        });
        bool reachedTo = false;
        while (!ended.load()) {
            if (g_progress.lastTime.load() >= to) {
                reachedTo = true;
                CameraWrapper::StopPlayback(camera);
                break;
            }
            platform::Sleep(10);
        }
        player.join();
        if (reachedTo) break;
        // Ended early: the gap runs from the second after the last one reported, and playback
        // goes on at least one second past where this run started.
        const int last = g_progress.lastTime.load();
        std::vector<GapFile> files;
        const int next = NextStart(dir, last, std::max(start + 1, last + 1), to, files);
        PrintGap(last < 0 ? start : last + 1, next < 0 ? to : next, files);
        ++gaps;
        start = next;
    }
    CameraWrapper::Exit();
    Playback::SetFrameObserver(nullptr);
    SetCSWrapperFuntion(nullptr);
    console::SetConsoleStream(nullptr);
    own.reset();
    const long pictures = g_progress.pictures.load();
    std::fprintf(stderr, "play: %ld picture(s) from %s, %d gap(s), %d time event(s)\n", pictures, Clock(from).c_str(),
                 gaps, g_progress.times.load());
    return pictures > 0 ? 0 : 1;
}

ZELMOR_COMMAND(play, "play", "DIR --from HH:MM:SS [--to HH:MM:SS] [--speed X] [--window] [--camera N]",
               "play a camera's record files from a second of the day, printing its events as JSON lines", RunPlay);
