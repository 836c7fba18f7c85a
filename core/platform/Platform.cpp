// Floor 1, platform/ (includes nothing of ours).
#include "platform/Platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

// Counters start at about 11.5 days so that "0 = never" and differences with small stored ticks
// behave as they do on a machine that has been up a while.
constexpr uint64_t kTickOffset = 1'000'000'000ULL;

// Null means real time. The pointer is not owned.
std::atomic<ManualClock*> g_clock{nullptr};

// Guards g_baseOverride, a string that one thread may replace while another copies it.
std::mutex g_baseMutex;
std::string g_baseOverride;

uint64_t RealTick64() {
    using namespace std::chrono;
    // The steady clock keeps ticks from jumping when the system time is changed.
    return kTickOffset + static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LocalDateTime RealLocalTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalDateTime r;
    r.year = tm.tm_year + 1900;
    r.month = tm.tm_mon + 1;
    r.day = tm.tm_mday;
    r.hour = tm.tm_hour;
    r.minute = tm.tm_min;
    r.second = tm.tm_sec;
    // Taken from the same reading as the seconds, so the two parts belong to one instant.
    r.millisecond = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return r;
}

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

}  // namespace

struct ManualClock::State {
    // One lock covers both values, so advance moves them together and no reader gets a
    // half-written date.
    mutable std::mutex m;
    uint64_t tick;
    LocalDateTime local;
};

ManualClock::ManualClock(uint64_t startTick, LocalDateTime local) : state_(new State{{}, startTick, local}) {}
ManualClock::~ManualClock() {
    ManualClock* self = this;
    // Uninstalls this clock only if it is still the current one; a clock installed later stays.
    // The exchange overwrites its expected value on failure, hence the local copy of the pointer.
    g_clock.compare_exchange_strong(self, nullptr);
    delete state_;
}

void ManualClock::set_tick(uint64_t tick) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->tick = tick;
}

void ManualClock::advance(uint64_t ms) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->tick += ms;
    // Move the local time through the calendar with the C library, so days and months roll.
    std::tm tm{};
    LocalDateTime& l = state_->local;
    tm.tm_year = l.year - 1900;
    tm.tm_mon = l.month - 1;
    tm.tm_mday = l.day;
    tm.tm_hour = l.hour;
    tm.tm_min = l.minute;
    tm.tm_sec = l.second;
    tm.tm_isdst = 0;
    int64_t totalMs = static_cast<int64_t>(l.millisecond) + static_cast<int64_t>(ms);
    // Whole seconds carry over and the rest stays as milliseconds: 900 ms advanced by 1250 gives
    // 2150, so 2 seconds are added and 150 ms remain.
    tm.tm_sec += static_cast<int>(totalMs / 1000);
    // timegm normalises seconds beyond 59, so 23:59:59 plus 2 becomes 00:00:01 on the next day.
    // Paired with gmtime_r it applies no time zone or daylight saving shift.
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    l.year = out.tm_year + 1900;
    l.month = out.tm_mon + 1;
    l.day = out.tm_mday;
    l.hour = out.tm_hour;
    l.minute = out.tm_min;
    l.second = out.tm_sec;
    l.millisecond = static_cast<int>(totalMs % 1000);
}

void ManualClock::set_local_time(const LocalDateTime& local) {
    std::lock_guard<std::mutex> g(state_->m);
    // The tick stays as it is, so the calendar can jump without any time elapsing.
    state_->local = local;
}

uint64_t ManualClock::tick() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->tick;
}

LocalDateTime ManualClock::local_time() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->local;
}

// The caller keeps the clock alive while other threads may still read through it; null returns to
// real time.
void UseManualClock(ManualClock* clock) { g_clock.store(clock); }

uint64_t GetTickCount64() {
    if (ManualClock* c = g_clock.load()) return c->tick();
    return RealTick64();
}

// Keeps the low 32 bits, which wrap about every 49.7 days; unsigned subtraction of two values
// still gives the right difference across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

namespace {
std::atomic<SleepObserver> g_sleepObserver{nullptr};
}

void SetSleepObserver(SleepObserver observer) { g_sleepObserver.store(observer); }

void Sleep(uint32_t milliseconds) {
    // The observer runs on the sleeping thread before the wait. The wait is real even under a
    // manual clock, which it does not advance.
    if (SleepObserver o = g_sleepObserver.load(std::memory_order_acquire)) o(milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalDateTime GetLocalTime() {
    if (ManualClock* c = g_clock.load()) return c->local_time();
    return RealLocalTime();
}

namespace {
std::atomic<int> g_refusedStarts{0};
}

void RefuseThreadStarts(int count) { g_refusedStarts = count; }

bool StartThread(std::thread& t, std::function<void()> body) {
    // Each refused call claims one unit of the count. A failed exchange reloads left, so racing
    // threads cannot take the count below zero: with 2, two calls fail and the next one tries to
    // start.
    for (int left = g_refusedStarts.load(); left > 0;)
        if (g_refusedStarts.compare_exchange_weak(left, left - 1)) return false;
    try {
        // t must not be joinable here, since assigning over a running thread terminates the
        // process.
        t = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void JoinThread(std::thread& t) {
    // A thread cannot join itself, so a call from within t returns at once and leaves t joinable.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

std::string BaseFolder() {
    {
        std::lock_guard<std::mutex> g(g_baseMutex);
        if (!g_baseOverride.empty()) return g_baseOverride;
    }
    // An empty variable counts as unset, and the search goes on to the executable's folder.
    if (const char* env = std::getenv("ZELMOR_BASE_DIR"); env && *env) return WithSlash(env);
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        // readlink writes no terminator, which is why one byte of the buffer was held back.
        buf[n] = 0;
        std::string exe(buf);
        auto pos = exe.rfind('/');
        // The slash is kept: /opt/app/run gives /opt/app/.
        if (pos != std::string::npos) return exe.substr(0, pos + 1);
    }
    return WithSlash(std::filesystem::current_path().string());
}

void SetBaseFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_baseMutex);
    // Empty removes the override, as BaseFolder takes an empty string to mean none is set.
    g_baseOverride = folder.empty() ? std::string() : WithSlash(folder);
}

std::string AppDataFolder() {
    // Returned as given, without the closing slash that BaseFolder ensures, so append names with
    // JoinPath.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share";
}

std::string CoreLibraryFolder() {
    Dl_info info{};
    // Looking up this function's own address finds the module that contains this code, which may
    // be a shared library rather than the executable.
    if (dladdr(reinterpret_cast<void*>(&CoreLibraryFolder), &info) && info.dli_fname) {
        std::error_code ec;
        auto p = std::filesystem::canonical(info.dli_fname, ec);
        // If links cannot be resolved, the loader's path is used as it stands.
        std::string s = ec ? std::string(info.dli_fname) : p.string();
        auto pos = s.rfind('/');
        if (pos != std::string::npos) return s.substr(0, pos + 1);
    }
    return BaseFolder();
}

bool MakeDirectories(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The answer rests on this check because create_directories also returns false for a folder
    // that already exists.
    return std::filesystem::is_directory(folder, ec);
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool as = a.back() == '/', bs = b.front() == '/';
    // Drops one of the two slashes: a/ and /b give a/b.
    if (as && bs) return a + b.substr(1);
    if (as || bs) return a + b;
    return a + "/" + b;
}

}  // namespace platform
