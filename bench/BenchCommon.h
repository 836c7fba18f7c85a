// Helpers shared by the benchmark programs: the result lines bench/run collects, clocks, the
// process's processor time and resident memory, and a child process's processor time.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// One machine-readable line: RESULT name=... value=... unit=... reference=... target=... pass=...
// note=... (note last: it may hold spaces). reference and target may be "-"; pass is yes, no or
// "-" (nothing to judge); value "n/a" marks a figure that could not be measured in this build.
struct Result {
    std::string name;
    std::string value;
    std::string unit;
    std::string reference = "-";
    std::string target = "-";
    std::string pass = "-";
    std::string note;
};

inline void Print(const Result& r) {
    std::printf("RESULT name=%s value=%s unit=%s reference=%s target=%s pass=%s note=%s\n", r.name.c_str(),
                r.value.c_str(), r.unit.c_str(), r.reference.c_str(), r.target.c_str(), r.pass.c_str(), r.note.c_str());
    std::fflush(stdout);
}

inline std::string Num(double v, int decimals = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline double NowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double TimevalSeconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User plus system time of this process so far, all threads.
inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return TimevalSeconds(u.ru_utime) + TimevalSeconds(u.ru_stime);
}

// Resident memory of this process now, in bytes (VmRSS).
inline long long ResidentBytes() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// Runs argv (no shell) with stdout and stderr sent to /dev/null; answers the child's user plus
// system time, or a negative number when it could not run or did not exit with 0.
inline double RunChildCpuSeconds(const std::vector<std::string>& argv, double* wallSeconds = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const double t0 = NowSeconds();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) return -1;
    if (wallSeconds) *wallSeconds = NowSeconds() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return TimevalSeconds(u.ru_utime) + TimevalSeconds(u.ru_stime);
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The whole numbers of a comma-separated list ("1,4,12").
inline std::vector<int> NumberList(const std::string& s) {
    std::vector<int> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find(',', start), s.size());
        if (end > start) out.push_back(std::stoi(s.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Value of "--name value" in argv, or def.
inline std::string Arg(int argc, char** argv, const std::string& name, const std::string& def = "") {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return def;
}

}  // namespace bench
