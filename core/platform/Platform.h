// Floor 1, platform/ (includes nothing of ours).
// The Linux layer under the core: tick counters, sleep, threads, local time, folders and dynamic
// loading. Everything above it uses these calls instead of the operating system's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// Milliseconds of the monotonic clock, offset so that the counters start well above 0 (code
// above treats 0 as "never").
uint32_t GetTickCount();
uint64_t GetTickCount64();

void Sleep(uint32_t milliseconds);

// Tests: a function told the length of every Sleep, on the sleeping thread, before it sleeps.
// nullptr (the default) removes it.
using SleepObserver = void (*)(uint32_t milliseconds);
void SetSleepObserver(SleepObserver observer);

struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

LocalDateTime GetLocalTime();

// A clock that tests drive. While one is installed, the tick counters and the local time come
// from it; Sleep still really sleeps.
class ManualClock {
public:
    explicit ManualClock(uint64_t startTick = 10'000'000, LocalDateTime local = {2026, 12, 18, 12, 0, 0, 0});
    void set_tick(uint64_t tick);
    void advance(uint64_t milliseconds);  // moves the tick and the local time together
    void set_local_time(const LocalDateTime& local);
    uint64_t tick() const;
    LocalDateTime local_time() const;

private:
    struct State;
    State* state_;
public:
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
};

// Installs (or with nullptr removes) the clock that the counters and the local time read.
void UseManualClock(ManualClock* clock);

// Starts a thread running body; every exception is caught and logged by body's owner. Answers
// false, leaving t untouched, when the system refuses to start a thread.
bool StartThread(std::thread& t, std::function<void()> body);
// Tests: the next `count` calls of StartThread answer false as a refusing system would.
void RefuseThreadStarts(int count);

// Joins t when it is joinable and is not the calling thread.
void JoinThread(std::thread& t);

// The application's base folder: where the log folder, snapshots and marker files live.
// ZELMOR_BASE_DIR when set, otherwise the folder of the running program. Ends with '/'.
std::string BaseFolder();
// Replaces the base folder for this process (tests, and clients that keep data elsewhere).
// An empty text goes back to the default.
void SetBaseFolder(const std::string& folder);

// $XDG_DATA_HOME, or ~/.local/share when that is unset. No trailing separator.
std::string AppDataFolder();

// The folder of the core library itself, ending with '/': modules it loads lie next to it.
std::string CoreLibraryFolder();

// Creates folder and its parents; true when it exists afterwards.
bool MakeDirectories(const std::string& folder);

// Joins two path pieces with exactly one '/'.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace platform
