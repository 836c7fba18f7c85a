#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this, set] {
        // A short wait in a loop, so that the destructor ends the thread without a signal.
        const timespec step{0, 100 * 1000 * 1000};
        while (!done_.load()) {
            const int sig = sigtimedwait(&set, nullptr, &step);
            if (sig <= 0) continue;
            if (received_.exchange(sig) != 0) continue;  // the stop is under way already
            std::fprintf(stderr, "zelmor: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
            try {
                if (onStop_) onStop_(sig);
            } catch (...) {
            }
        }
    });
}

StopSignals::~StopSignals() {
    done_ = true;
    if (waiter_.joinable()) waiter_.join();
    // Signals stay blocked: one that comes while the command ends is not to kill it half way.
}
