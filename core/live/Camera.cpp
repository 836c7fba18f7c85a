#include "live/Camera.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}
#include <SDL2/SDL.h>

#include "client/Log.h"

Camera cameraGlobalObject;
Camera* const camera = &cameraGlobalObject;

extern "C" Camera* GetCameraGlobalObject() { return &cameraGlobalObject; }

Camera::Camera() = default;
Camera::~Camera() = default;

void Camera::initialize() {
    tablesMade.store(true);
    avdevice_register_all();
    avformat_network_init();
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        // Without a display or sound device SDL still gives us its timer; live view then plays
        // without drawing.
        ZLOG(std::string("SDL start: ") + SDL_GetError());
        SDL_Init(SDL_INIT_TIMER);
    }
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    mediaStarted.store(true);
}

void Camera::exit() {
    if (!mediaStarted.exchange(false)) return;
    avformat_network_deinit();
    SDL_Quit();
}

Player* Camera::player(int id) {
    if (id < 0 || id >= kSlots || !tablesMade.load()) return nullptr;
    SmartLocker l(cameraLock);
    return players[id];
}

void Camera::play(const char*, int, const char*, bool, bool, bool, bool, bool, void*, int8_t) {}
bool Camera::resume(int, const char*, const char*, bool, bool, bool, bool, bool, void*, int8_t) { return false; }
void Camera::stop(int) {}
void Camera::update_handle(int, bool, bool, bool, void*, int8_t) {}
bool Camera::update_is_render(int, bool) { return true; }
bool Camera::is_camera_hangs(int) { return false; }
bool Camera::is_wait_detecting(int, bool) { return false; }
bool Camera::motion_record(int, const char*, uint64_t, uint64_t) { return false; }
RecordCamInfoResult Camera::record_camera(int, const char*) { return {}; }
void Camera::start_playback(int, const PlaybackCameraInfo&, void*) {}
void Camera::stop_playback(int) {}
void Camera::update_playback(int, const PlaybackCameraInfo&, void*) {}
void Camera::update_playback_speed(int, float) {}
void Camera::export_video(int, const char*, char**, int, int, int, int, int, int, int, int, const char*, char* errMsg) {
    if (errMsg) std::snprintf(errMsg, 2048, "%s", "export is not available");
}
