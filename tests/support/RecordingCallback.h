// A client callback for tests: records every event and can answer questions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Callback.h"

struct RecordedEvent {
    uint32_t msg;
    ClientObject data1;
    ClientObject data2;
    int32_t value1;
    int32_t value2;
};

class RecordingCallback {
public:
    // Installs this recorder as the client callback (one recorder is active at a time).
    void install();
    static void uninstall();

    // Called inside the callback before recording, e.g. to answer a question.
    void set_responder(std::function<void(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t)> f);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_of(uint32_t msg) const;
    size_t count(uint32_t msg) const;
    void clear();
    // Waits until pred holds over the recorded events, or the timeout passes; answers pred's value.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds timeout);
    bool wait_count(uint32_t msg, size_t n, std::chrono::milliseconds timeout);

    ~RecordingCallback();

private:
    static void Trampoline(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t);
    void on_event(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::function<void(uint32_t, const ClientObject&, const ClientObject&, int32_t, int32_t)> responder_;
};
