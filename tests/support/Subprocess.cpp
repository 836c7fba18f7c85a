/*
 * Runs a child process with its standard streams on pipes and gathers what it prints, its exit
 * status and its running time. Both wait_for_text and finish alternate between a non-blocking
 * waitpid and drain, so the child cannot stall on a full pipe while a test waits for it. Once
 * done_ is set the child has been reaped, or never started, and is not waited for or signalled
 * again. The JSON checks at the end judge such output.
 */
#include "support/Subprocess.h"

#include "JsonReader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace zt {

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input) {
    int out[2], err[2], in[2];
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps only 0, 1 and 2. If
    // it inherited in[1] as well, it would never see the end of its own input.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked or ignored, whatever this process does.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays point into the strings of argv and envs, so envs must be complete before its
    // pointers are taken.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    start_ = Now();
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // Small inputs only: a pipe holds 64 KiB.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // 127 is what a shell answers for a command it cannot find. With done_ set, finish() goes
    // straight to the result.
    if (pid_ < 0) {
        done_ = true;
        result_.exitCode = 127;
    }
}

Subprocess::~Subprocess() {
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// Reads at most once from each pipe, and only after poll has reported it, so it blocks no longer
// than waitMs.
void Subprocess::drain(int waitMs) {
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(p, 2, waitMs) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    }
}

bool Subprocess::wait_for_text(const std::string& text, int timeoutMs) {
    const double until = Now() + timeoutMs / 1000.0;
    while (Now() < until) {
        if (result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos) return true;
        // A child can be reaped only once; status_ keeps the answer for a later finish().
        if (!done_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        if (done_) {
            drain(0);
            return result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos;
        }
        drain(20);
    }
    return false;
}

void Subprocess::signal(int sig) {
    // The time is counted anew from here, so seconds in the result tells how long the child took
    // to end after the signal.
    start_ = Now();
    if (!done_ && pid_ > 0) ::kill(pid_, sig);
}

// A child still running at the deadline is killed, and its result then has timedOut set along with
// the signal that ended it.
ProcessResult Subprocess::finish(int timeoutMs) {
    const double until = Now() + timeoutMs / 1000.0;
    while (!done_) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            done_ = true;
            break;
        }
        if (Now() >= until) {
            result_.timedOut = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            done_ = true;
            break;
        }
        drain(20);
    }
    result_.seconds = Now() - start_;
    // Whatever is left in the pipes (a grandchild could hold them open: read what is there).
    for (int i = 0; i < 50; ++i) {
        // Polling without a wait ends the loop as soon as the pipes are empty, even if someone
        // still holds them open. The 50 rounds bound it at 50 x 65536 bytes for each pipe.
        pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (::poll(p, 2, 0) <= 0) break;
        drain(0);
        if ((p[0].revents & POLLHUP) && (p[1].revents & POLLHUP) && !(p[0].revents & POLLIN) && !(p[1].revents & POLLIN))
            break;
    }
    // After a failed start there is no status to decode, and the 127 set by the constructor
    // stands.
    if (pid_ > 0) {
        if (WIFEXITED(status_)) result_.exitCode = WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
    }
    return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& env) {
    Subprocess p(argv, env);
    return p.finish(timeoutMs);
}

bool IsJson(const std::string& text, std::string* why) {
    JsonValue v;
    std::string error;
    const bool ok = ParseJson(text, v, error);
    if (!ok && why) *why = error;
    return ok;
}

// Empty text passes, and the last newline is optional. A blank line fails: "{}\n" is good,
// "{}\n\n" is not.
bool AllLinesAreJsonObjects(const std::string& text, std::string* why) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        std::string w;
        if (line.empty() || line[0] != '{' || !IsJson(line, &w)) {
            // w stays empty when the first character already ruled the line out, which tells "not
            // an object" from a parser error.
            if (why) *why = (line.empty() ? std::string("empty line") : w.empty() ? "not an object" : w) + ": " + line.substr(0, 200);
            return false;
        }
        start = nl + 1;
    }
    return true;
}

}  // namespace zt
