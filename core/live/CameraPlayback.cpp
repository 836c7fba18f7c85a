// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The playback requests the client reaches through the camera object: one Playback per camera id,
// made on first use and kept until the process ends.
#include "base/Log.h"
#include "live/Camera.h"
#include "live/Playback.h"

Playback* Camera::playback_slot(int id) {
    if (id < 0 || id >= kSlots) {
        ZLOG("playback: camera id " + std::to_string(id) + " is outside 0.." + std::to_string(kSlots - 1) + ", ignored");
        return nullptr;
    }
    if (!tablesMade.load()) return nullptr;
    SmartLocker l(cameraLock);
    if (!playbacks[id]) playbacks[id] = new Playback(id);
    return playbacks[id];
}

Playback* Camera::playback(int id) {
    if (id < 0 || id >= kSlots || !tablesMade.load()) return nullptr;
    SmartLocker l(cameraLock);
    return playbacks[id];
}

void Camera::start_playback(int camId, const PlaybackCameraInfo& playbackCamInfo, void* handle) {
    ZLOG_GUARD({
        if (Playback* p = playback_slot(camId)) p->play(playbackCamInfo, handle);
    });
}

void Camera::stop_playback(int camId) {
    ZLOG_GUARD({
        if (Playback* p = playback_slot(camId)) p->stop();
    });
}

void Camera::update_playback(int camId, const PlaybackCameraInfo& playbackCamInfo, void* handle) {
    ZLOG_GUARD({
        if (Playback* p = playback_slot(camId)) p->update(playbackCamInfo, handle);
    });
}

void Camera::update_playback_speed(int camId, float speed) {
    ZLOG_GUARD({
        if (Playback* p = playback_slot(camId)) p->update_speed(speed);
    });
}

void Camera::stop_playbacks() {
    std::array<Playback*, kSlots> running{};
    {
        SmartLocker l(cameraLock);
        running = playbacks;
    }
    for (Playback* p : running)
        if (p) p->stop();
    // A loop sees the stop within one record and one 100 ms slice of its pause.
    for (int i = 0; i < kSlots; ++i) {
        if (running[i] && !running[i]->wait_ended(5000))
            ZLOG("exit: playback of camera " + std::to_string(i) + " did not end in time");
    }
}
