// A program run as a child process with its standard output and error captured, a bound on its
// run time, and signals sent to it while it runs; and a strict check of JSON lines.
#pragma once

#include <string>
#include <vector>

namespace zt {

struct ProcessResult {
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
    bool timedOut = false;  // killed at the bound
    double seconds = 0;     // from the start, or from the signal sent by stop_with
    std::string out, err;
};

class Subprocess {
public:
    // argv[0] is the program's path; env entries ("NAME=value") are added to the environment.
    explicit Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                        const std::string& input = "");
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Waits until standard output or error holds text (false when the process ended or
    // timeoutMs passed first).
    bool wait_for_text(const std::string& text, int timeoutMs);
    // Sends sig; the result's seconds then count from this moment.
    void signal(int sig);
    // Waits for the end (killing it after timeoutMs) and collects everything.
    ProcessResult finish(int timeoutMs);

private:
    void drain(int waitMs);
    int pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool done_ = false;
    int status_ = 0;
    double start_ = 0;
    ProcessResult result_;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& env = {});

// True when text is exactly one JSON value (the strict reader of apps/zelmor/JsonReader.h: no
// trailing commas, no NaN, valid UTF-8 in strings); why says where it went wrong.
bool IsJson(const std::string& text, std::string* why = nullptr);
// True when every line of text (there may be none) is a JSON object.
bool AllLinesAreJsonObjects(const std::string& text, std::string* why = nullptr);

}  // namespace zt
