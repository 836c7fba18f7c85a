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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// One machine-readable line: RESULT name=... value=... unit=... reference=... target=... pass=...
// against=... note=... (against and note last: they may hold spaces; against names what was run
// for the reference). reference and target may be "-"; pass is yes, no or
// "-" (nothing to judge); value "n/a" marks a figure that could not be measured in this build.
struct Result {
    std::string name;
    std::string value;
    std::string unit;
    std::string reference = "-";
    std::string target = "-";
    std::string pass = "-";
    std::string note;
    std::string against = "-";  // what the reference is: what was run for it in the same run (may hold spaces)
};

inline void Print(const Result& r) {
    std::printf("RESULT name=%s value=%s unit=%s reference=%s target=%s pass=%s against=%s note=%s\n", r.name.c_str(),
                r.value.c_str(), r.unit.c_str(), r.reference.c_str(), r.target.c_str(), r.pass.c_str(),
                r.against.empty() ? "-" : r.against.c_str(), r.note.c_str());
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

// Runs every argv at once (no shell) with stdout and stderr sent to /dev/null; answers each
// child's user plus system time, a negative number for one that could not run or did not exit
// with 0. wallSeconds: from the start until the last one ended.
inline std::vector<double> RunChildrenCpuSeconds(const std::vector<std::vector<std::string>>& argvs,
                                                 double* wallSeconds = nullptr) {
    std::vector<double> cpu(argvs.size(), -1);
    std::vector<pid_t> pids(argvs.size(), -1);
    const double t0 = NowSeconds();
    for (size_t i = 0; i < argvs.size(); ++i) {
        std::vector<char*> args;
        for (const auto& a : argvs[i]) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            FILE* null = std::fopen("/dev/null", "w");
            if (null) {
                dup2(fileno(null), 1);
                dup2(fileno(null), 2);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
        pids[i] = pid;
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] < 0) continue;
        int status = 0;
        rusage u{};
        if (wait4(pids[i], &status, 0, &u) != pids[i]) continue;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            cpu[i] = TimevalSeconds(u.ru_utime) + TimevalSeconds(u.ru_stime);
    }
    if (wallSeconds) *wallSeconds = NowSeconds() - t0;
    return cpu;
}

// One child: its user plus system time, or a negative number (see RunChildrenCpuSeconds).
inline double RunChildCpuSeconds(const std::vector<std::string>& argv, double* wallSeconds = nullptr) {
    return RunChildrenCpuSeconds({argv}, wallSeconds).front();
}

// The whole file, "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The frames an ffmpeg run reports in its -progress file (the last "frame=N"), -1 without one.
inline long ProgressFrames(const std::string& path) {
    const std::string s = ReadAll(path);
    long n = -1;
    const std::regex line("frame=(\\d+)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), line); it != std::sregex_iterator(); ++it) n = std::stol((*it)[1]);
    return n;
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value at fraction q (0 to 1) of the sorted values, nearest rank; 0 for none.
inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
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

// The options of a benchmark that plays a sample video on several cameras and runs each
// measurement in a fresh process of its own (the program again, with --child KIND).
struct SampleOptions {
    std::string video, models, base;
    std::vector<int> cameras;
    std::string child;  // empty in the parent
};

// --video, --models, --base, --child and --cameras (a list); the others stay as given.
inline SampleOptions ParseSampleOptions(int argc, char** argv, SampleOptions o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--video") o.video = v;
        else if (k == "--models") o.models = v;
        else if (k == "--base") o.base = v;
        else if (k == "--child") o.child = v;
        else if (k == "--cameras") o.cameras = NumberList(v);
    }
    return o;
}

// Runs this program again as the child `kind` on that many cameras; its standard output, and ok
// true when it exited with 0.
inline std::string RunSampleChild(const SampleOptions& o, const std::string& kind, int cameras, bool& ok) {
    std::ostringstream cmd;
    cmd << "'/proc/" << getpid() << "/exe' --child " << kind << " --cameras " << cameras << " --video '" << o.video
        << "' --models '" << o.models << "' --base '" << o.base << "' 2>/dev/null";
    std::string out;
    ok = false;
    FILE* p = popen(cmd.str().c_str(), "r");
    if (!p) return out;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ok = pclose(p) == 0;
    return out;
}

// The non-empty items of a comma-separated list.
inline std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string x;
    while (std::getline(ss, x, ','))
        if (!x.empty()) out.push_back(x);
    return out;
}

// Value of "--name value" in argv, or def.
inline std::string Arg(int argc, char** argv, const std::string& name, const std::string& def = "") {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return def;
}

}  // namespace bench
