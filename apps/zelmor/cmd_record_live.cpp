// zelmor record SOURCE --minutes N --out DIR: plays SOURCE as camera 0 with continuous recording
// on and, after each change of the local minute, writes the minute that just ended into
// DIR/<hour>/vid_<minute>.zlm, as a client does. One JSON line per written file goes to standard
// output; progress and logs go to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "StopSignals.h"
#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "base/Console.h"
#include "platform/Platform.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

constexpr int kCamera = 0;
// One day, 1440 minutes. The file names hold an hour and a minute but no date, so a longer run
// would come round to names it had already used.
constexpr long kMaxMinutes = 24 * 60;

void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor record SOURCE --minutes N --out DIR [global options]\n"
                 "  SOURCE       rtsp://, http://, https:// address or a video file (played as camera 0)\n"
                 "  --minutes N  stop after N changes of the local minute (1 to %ld)\n"
                 "  --out DIR    folder of the record files: DIR/<hour>/vid_<minute>.zlm\n",
                 kMaxMinutes);
}

// The answer goes back through the result object that d1 carries. Other messages are ignored, and
// so is a d1 without such an object.
void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t, int32_t) {
    // The only question a live camera asks: plate detection stays off while recording.
    if (msg == GET_ENABLE_PLATE_DETECT)
        if (auto* r = d1.get<CSWrapperReturnResult>()) r->boolValue = false;
}

// Minutes since 1970 in local time, for telling minutes apart across hours and days.
long long MinuteNumber(const platform::LocalDateTime& t) {
    using namespace std::chrono;
    // Days since 1970 times 1440 plus the minute of the day: 2 January 1970, 01:05 gives 1 * 1440
    // + 65 = 1505. The number keeps growing over midnight, where hour and minute alone would fall
    // back to 0.
    year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    return static_cast<long long>(sys_days(ymd).time_since_epoch().count()) * 1440 + t.hour * 60 + t.minute;
}

// Writes the minute before `now` and prints its line; false when nothing was written.
bool WriteFinishedMinute(const std::string& outDir, long long now) {
    // Stepping back on the running number, not on the clock fields, carries over hours and days:
    // at 00:00 on 2 January 1970 now is 1440, finished is 1439, and the file is that of hour 23,
    // minute 59.
    const long long finished = now - 1;
    const int hour = static_cast<int>((finished / 60) % 24);
    const int minute = static_cast<int>(finished % 60);
    std::error_code ec;
    // A folder that is there already is no error, which is the usual case for all but the first
    // minute of an hour.
    std::filesystem::create_directories(outDir + "/" + std::to_string(hour), ec);
    if (ec) {
        std::fprintf(stderr, "record: cannot create the folder of hour %d: %s\n", hour, ec.message().c_str());
        return false;
    }
    char path[1024];
    const int n = std::snprintf(path, sizeof path, "%s%c%d%cvid_%d.zlm", outDir.c_str(), '/', hour, '/', minute);
    // snprintf returns the length it needed, so a result of 1024 or more means the name was cut.
    // Writing on would put the minute under a wrong name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        std::fprintf(stderr, "record: record file name too long\n");
        return false;
    }
    auto res = CameraWrapper::RecordCamera(kCamera, path);
    if (!res) {
        std::fprintf(stderr, "record: no record for %02d:%02d (see the log)\n", hour, minute);
        return false;
    }
    PrintJsonLine("{\"path\":" + JsonString(path) + ",\"startSec\":" + std::to_string(res->startSec) +
                  ",\"endSec\":" + std::to_string(res->endSec) + ",\"totalFileSize\":" +
                  std::to_string(res->totalFileSize) + "}");
    return true;
}

}  // namespace

int RunRecordLive(int argc, char** argv) {
    std::string source, outDir;
    long minutes = 0;
    // argv[0] is copied too, so the loop below can start at 1 as it would on the original
    // arguments.
    std::vector<std::string> args(argv, argv + argc);
    std::string optErr;
    if (!ApplyGlobalOptions(args, optErr)) {
        std::fprintf(stderr, "record: %s\n", optErr.c_str());
        return 2;
    }
    // These pointers lead into the strings of args, which therefore must not be changed or resized
    // while argv is in use.
    std::vector<char*> rest;
    for (auto& a : args) rest.push_back(a.data());
    argc = static_cast<int>(rest.size());
    argv = rest.data();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) {
            double n = 0;
            std::string err;
            if (!ParseNumber(a, argv[++i], 1, kMaxMinutes, true, n, err)) {
                std::fprintf(stderr, "record: %s\n", err.c_str());
                return 2;
            }
            minutes = static_cast<long>(n);
        } else if (a == "--out" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "record: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        } else if (source.empty()) {
            source = a;
        } else {
            std::fprintf(stderr, "record: one SOURCE only\n");
            Usage();
            return 2;
        }
    }
    // minutes is still 0 when --minutes was not given, so this test also makes the option
    // compulsory.
    if (source.empty() || outDir.empty() || minutes < 1 || minutes > kMaxMinutes) {
        Usage();
        return 2;
    }
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec || !std::filesystem::is_directory(outDir)) {
        std::fprintf(stderr, "record: cannot use the folder %s\n", outDir.c_str());
        return 1;
    }

    // Ctrl-C and SIGTERM end the recording: a minute being written is finished (it appears
    // under its name only when whole), the minute in progress is dropped.
    std::atomic<bool> stopRequested{false};
    // The handler only raises a flag. The loop below polls it, so stopping the camera and joining
    // the thread happen on the main thread, in the normal order.
    StopSignals stopSignals([&](int) { stopRequested = true; });
    // Console text moves to standard error, so that standard output holds nothing but the JSON
    // lines. The switches and the callback are set before InitializeLib and before the player
    // thread starts, so the first question from the camera already finds its answer.
    console::SetConsoleStream(stderr);
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    GlobalProvider::IsSupportRecord = true;
    SetCSWrapperFuntion(&OnEvent);
    CameraWrapper::InitializeLib(false, false);

    std::atomic<bool> playEnded{false};
    // The thread borrows source and playEnded by reference, so it must be joined before this
    // function returns. Both catches are needed: an exception leaving a std::thread ends the whole
    // program. playEnded is set after them, so the loop below also stops when Play throws.
    std::thread player([&] {
        try {
            std::fprintf(stderr, "record: camera %d plays %s\n", kCamera, MaskStreamAddress(source).c_str());
            CameraWrapper::Play(kCamera, "camera0", source, true, false, true, false, 0, 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "record: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "record: play failed\n");
        }
        playEnded = true;
    });

    int written = 0;
    long changes = 0;
    // The minute in which the run starts is the first one written, once it is over. Started at
    // 10:15:40 with --minutes 2, the loop writes minute 15 just after 10:16:00 and minute 16 just
    // after 10:17:00, then ends.
    long long minute = MinuteNumber(platform::GetLocalTime());
    while (changes < minutes && !playEnded.load() && !stopRequested.load()) {
        platform::Sleep(200);
        const long long now = MinuteNumber(platform::GetLocalTime());
        // Compared for inequality, not order, so a clock set back counts as a change as well.
        if (now == minute) continue;
        minute = now;
        // Counted before the write and whatever its outcome, so N bounds the length of the run,
        // not the number of files; written counts the files.
        ++changes;
        // An exception must not leave this function here: destroying the still running player
        // thread without a join would end the program. The minute is given up and the loop goes
        // on.
        try {
            if (WriteFinishedMinute(outDir, now)) ++written;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "record: %s\n", e.what());
        }
    }
    if (playEnded.load()) std::fprintf(stderr, "record: the source ended\n");

    // A camera still opening when the stop came is stopped once it plays.
    for (int tries = 0; !playEnded.load() && tries < 100; ++tries) {
        // Repeated because a single call may come before the camera plays. 100 tries with 50 ms
        // between them give it about 5 seconds; after that the join below simply waits for Play to
        // return.
        CameraWrapper::Stop(kCamera);
        if (!playEnded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The join comes before Exit and before the callback is removed, so Play is no longer running
    // when either happens.
    player.join();
    CameraWrapper::Exit();
    SetCSWrapperFuntion(nullptr);
    console::SetConsoleStream(nullptr);
    std::fprintf(stderr, "record: %d record file(s) written\n", written);
    // One written file is enough for a result of 0. The number passes through stopSignals, which
    // gives the code finally returned.
    return stopSignals.exit_code(written > 0 ? 0 : 1);
}

ZELMOR_COMMAND(record_live, "record", "SOURCE --minutes N --out DIR",
               "play SOURCE as camera 0 and write each finished minute into DIR/<hour>/vid_<minute>.zlm",
               RunRecordLive);
