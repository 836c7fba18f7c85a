// Floor 3, record/ (includes platform, base).
// A playback request in its native form.
#pragma once

#include <cstdint>

struct PlaybackCameraInfo {
    int32_t playbackTimeSeconds = 0;  // second of the day to play from
    float speed = 1.0f;
    bool isNeedSeekgFrame = false;
    char recordPath[260] = {};
};
