/*
 * Turns the opening and closing of plate sessions into saved video clips. on_motion remembers when
 * a camera's session opened and, at its close, queues a Job with the span of ticks to record; run,
 * on the thread started by the constructor, waits until the front job's end tick has passed and
 * then calls write. on_connected notes a tick that keeps a span from starting too early. The maps,
 * the queue and stopping_ are shared under m_, and finish lets the queue drain before it joins the
 * thread.
 */
#include "WatchClips.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "EventJson.h"
#include "client/CameraWrapper.h"

namespace {
// How long after the connection event a camera's first packet is in its ring, at most.
constexpr uint64_t kFirstPacketMs = 300;
}  // namespace

WatchClips::WatchClips(std::string folder, uint64_t beforeMs, uint64_t afterMs)
    : folder_(std::move(folder)), beforeMs_(beforeMs), afterMs_(afterMs) {
    platform::StartThread(thread_, [this] { run(); });
}

WatchClips::~WatchClips() { finish(); }

void WatchClips::on_motion(int camera, int state) {
    const uint64_t now = platform::GetTickCount64();
    std::lock_guard<std::mutex> g(m_);
    if (state == 0) {
        open_[camera] = Open{now, platform::GetLocalTime()};
        return;
    }
    auto it = open_.find(camera);
    if (it == open_.end()) return;  // a close without its open (the session began before we listened)
    // Ticks are unsigned: a session opened at tick 3000 with a margin of 5000 would wrap to a huge
    // start, so it starts at 0.
    uint64_t start = it->second.tick > beforeMs_ ? it->second.tick - beforeMs_ : 0;
    auto c = connected_.find(camera);
    // With a connection at 10000, an open at 12000 and a margin of 5000, the start moves from 7000
    // to 10300. An open at 10100 gives 10100, so the start never falls after the open.
    if (c != connected_.end() && start < c->second + kFirstPacketMs) start = std::min(c->second + kFirstPacketMs, it->second.tick);
    jobs_.push_back(Job{camera, start, now + afterMs_, it->second.local});
    open_.erase(it);
    cv_.notify_all();
}

void WatchClips::on_connected(int camera) {
    const uint64_t now = platform::GetTickCount64();
    std::lock_guard<std::mutex> g(m_);
    connected_[camera] = now;
}

void WatchClips::finish() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    platform::JoinThread(thread_);
}

std::string WatchClips::ClipName(const std::string& folder, int camera, const platform::LocalDateTime& t, int n) {
    std::string name = fmt::format("{}/cam{}_{:04}{:02}{:02}_{:02}{:02}{:02}", folder, camera, t.year, t.month, t.day,
                                   t.hour, t.minute, t.second);
    if (n > 0) name += fmt::format("_{}", n);
    return name + ".mp4";
}

void WatchClips::run() {
    try {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            if (jobs_.empty()) {
                // Tested only once the queue is empty, so finish waits for pending clips, their
                // end margins included.
                if (stopping_) return;
                cv_.wait(g);
                continue;
            }
            // Jobs come in the order their sessions closed, so the front one is due first.
            const Job j = jobs_.front();
            const uint64_t now = platform::GetTickCount64();
            if (now <= j.endTick) {
                // The extra millisecond matches the strict test above: a job is due only when now
                // is past endTick. A notify may end the wait early, so the loop checks again.
                cv_.wait_for(g, std::chrono::milliseconds(j.endTick - now + 1));
                continue;
            }
            jobs_.pop_front();
            // Recording runs without the lock, otherwise on_motion would block in the client
            // callback. j is a copy, so popping the job does not affect it.
            g.unlock();
            write(j);
            g.lock();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "watch: clip thread: %s\n", e.what());
    }
}

void WatchClips::write(const Job& j) {
    std::string path;
    std::error_code ec;
    for (int n = 0; n < 100; ++n) {
        path = ClipName(folder_, j.camera, j.opened, n);
        if (!std::filesystem::exists(path, ec)) break;
    }
    const bool ok = Zelmor_ALPR_Core::CameraWrapper::MotionRecord(j.camera, path, j.startTick, j.endTick);
    PrintJsonLine(fmt::format("{{\"clip\": {}, \"camera\": {}, \"ok\": {}, \"startTick\": {}, \"endTick\": {}}}",
                              JsonString(path), j.camera, ok ? "true" : "false", j.startTick, j.endTick));
}
