// SIGINT and SIGTERM for the long-running commands: taken by a thread of their own, which calls
// the command's stop function once; the command then ends in order and exits 128 + the signal.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class StopSignals {
public:
    // Blocks both signals in the calling thread and so in every thread started after it (make it
    // before the library starts any), and waits for them on a thread of its own.
    explicit StopSignals(std::function<void(int signal)> onStop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int received() const { return received_.load(); }  // 0 until a signal came
    // 130 after SIGINT, 143 after SIGTERM, else normal.
    int exit_code(int normal) const { return received() ? 128 + received() : normal; }

private:
    std::function<void(int)> onStop_;
    std::atomic<int> received_{0};
    std::atomic<bool> done_{false};
    std::thread waiter_;
};
