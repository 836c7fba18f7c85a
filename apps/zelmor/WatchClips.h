// Motion clips of `zelmor watch --clips`: one clip per plate session, written by a thread of its
// own once the session's end (plus the margin after it) has passed.
//
// on_motion is called from the client callback, which may come while the library holds a lock:
// it only notes ticks and queues work, and never calls into the library. The clip thread does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.h"

class WatchClips {
public:
    WatchClips(std::string folder, uint64_t beforeMs, uint64_t afterMs);
    ~WatchClips();  // finish()
    WatchClips(const WatchClips&) = delete;
    WatchClips& operator=(const WatchClips&) = delete;

    // CAMERA_MOTIONING of camera: state 0 opens its plate session, 1 closes it.
    void on_motion(int camera, int state);
    // CAMERA_CONNECTED of camera: its packets are kept from about now on, so a clip does not ask
    // for earlier ones (a span that starts before the oldest packet gives no clip).
    void on_connected(int camera);
    // Writes what is queued (each clip once its end has passed), then stops the thread.
    void finish();

    // The clip's file: FOLDER/cam<id>_<yyyyMMdd_HHmmss>.mp4 of the session's start; a number is
    // added when that name is taken.
    static std::string ClipName(const std::string& folder, int camera, const platform::LocalDateTime& t, int n);

private:
    struct Job {
        int camera;
        uint64_t startTick, endTick;
        platform::LocalDateTime opened;
    };
    struct Open {
        uint64_t tick;
        platform::LocalDateTime local;
    };
    void run();
    void write(const Job& j);

    const std::string folder_;
    const uint64_t beforeMs_, afterMs_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<int, Open> open_;
    std::map<int, uint64_t> connected_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};
