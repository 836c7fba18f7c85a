// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/Camera.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "live/DXVA2_Decoder.h"
#include "live/Player.h"
#include "platform/Window.h"
#include "record/ExportVideo.h"
#include "store/CameraProvider.h"

Camera cameraGlobalObject;
Camera* const camera = &cameraGlobalObject;

extern "C" Camera* GetCameraGlobalObject() { return &cameraGlobalObject; }

Camera::Camera() = default;
Camera::~Camera() { delete exportVideo; }

int32_t Camera::lockmgr(void** mtx, int op) {
    try {
        if (!mtx) return 1;
        switch (op) {
            case 0: {
                auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
                if (!m) return 1;
                if (pthread_mutex_init(m, nullptr) != 0) {
                    std::free(m);
                    return 1;
                }
                *mtx = m;
                return 0;
            }
            case 1: return pthread_mutex_lock(static_cast<pthread_mutex_t*>(*mtx)) != 0 ? 1 : 0;
            case 2: return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(*mtx)) != 0 ? 1 : 0;
            case 3:
                if (*mtx) {
                    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(*mtx));
                    std::free(*mtx);
                }
                *mtx = nullptr;
                return 0;
            default: return 1;
        }
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return 0;
    }
}

void Camera::initialize() {
    tablesMade.store(true);
    // FFmpeg registers its formats and codecs and serialises its own global state itself.
    avdevice_register_all();
    avformat_network_init();
    // X must be told about threads before SDL opens its connection; a window id the client gives
    // is checked on a connection of our own.
    std::string windowError;
    platform::InitWindowSystem(windowError, [](const std::string& text) { ZLOG(text); });
    if (!windowError.empty()) ZLOG(windowError);
    // The process's signals belong to the host program: SDL would otherwise take SIGINT and
    // SIGTERM for its own quit event, which nothing here reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_TIMER) != 0) ZLOG(std::string("SDL timer start: ") + SDL_GetError());
    // Each part on its own: a machine without a sound device still draws, one without a display
    // still plays sound.
    if (platform::HasWindowSystem()) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) ZLOG(std::string("SDL video start: ") + SDL_GetError());
    } else {
        ZLOG("no display: live view plays without drawing");
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) ZLOG(std::string("SDL audio start: ") + SDL_GetError());
    // Drawing copies each picture into the client's window through SDL's software renderer: it
    // needs no graphics driver and behaves alike on every X server. The environment variable
    // SDL_RENDER_DRIVER overrides the choice (for example "opengl").
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    // The window's surface is X's own picture, not an OpenGL texture: a client that destroys its
    // window while a picture is drawn then costs an X error, not a crash in the GL driver's threads.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    mediaStarted.store(true);
}

void Camera::exit() {
    std::array<Player*, kSlots> live{};
    if (tablesMade.load()) {
        SmartLocker l(cameraLock);
        for (int i = 0; i < kSlots; ++i) {
            if (players[i]) {
                players[i]->stop();
                live[i] = players[i];
            }
        }
    }
    // A read blocked in the network is abandoned within 5 s; an open may retry once after 1 s.
    for (int i = 0; i < kSlots; ++i) {
        if (live[i] && !live[i]->wait_calls_ended(12000))
            ZLOG("exit: camera " + std::to_string(i) + " did not end its play in time");
    }
    stop_playbacks();
    if (!mediaStarted.exchange(false)) return;
    avformat_network_deinit();
    DXVA2_Decoder::sdlGeneration.fetch_add(1);
    SDL_Quit();
}

Player* Camera::player(int id) {
    if (id < 0 || id >= kSlots || !tablesMade.load()) return nullptr;
    SmartLocker l(cameraLock);
    return players[id];
}

void Camera::play(const char* cameraName, int id, const char* rtspStreamUrl, bool isFileStream, bool enableRecordCamera,
                  bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame, void* handle, int8_t viewMode) {
    if (id < 0 || id >= kSlots || !tablesMade.load()) return;
    try {
        if (resume(id, cameraName, rtspStreamUrl, isFileStream, enableRecordCamera, enableDetectPlace, isEnableAudio,
                   isRenderFrame, handle, viewMode))
            return;
        Player* p;
        {
            SmartLocker l(cameraLock);
            if (!players[id]) players[id] = new Player();
            p = players[id];
        }
        p->play(id, cameraName, rtspStreamUrl, isFileStream, handle, enableRecordCamera, enableDetectPlace,
                isEnableAudio, isRenderFrame, viewMode);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

bool Camera::resume(int id, const char* cameraName, const char* rtspStreamUrl, bool isFileStream,
                    bool enableRecordCamera, bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame,
                    void* handle, int8_t viewMode) {
    try {
        Player* p = player(id);
        if (!p) return false;
        p->resume(cameraName, rtspStreamUrl, isFileStream, handle, enableRecordCamera, enableDetectPlace,
                  isEnableAudio, isRenderFrame, viewMode);
        return true;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return false;
    }
}

void Camera::stop(int id) {
    try {
        if (Player* p = player(id)) p->stop();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void Camera::update_handle(int id, bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame, void* handle,
                           int8_t viewMode) {
    try {
        if (Player* p = player(id)) p->update_handle(enableRecordCamera, enableDetectPlace, isRenderFrame, handle, viewMode);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

bool Camera::update_is_render(int id, bool isRender) {
    Player* p = player(id);
    return p ? p->update_is_render(isRender) : true;
}

bool Camera::is_camera_hangs(int camId) {
    Player* p = player(camId);
    return p ? p->is_camera_hangs() : false;
}

bool Camera::is_wait_detecting(int camId, bool isSet) {
    Player* p = player(camId);
    return p ? p->is_wait_detecting(isSet) : false;
}

bool Camera::motion_record(int camId, const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds) {
    try {
        Player* p = player(camId);
        return p ? p->motion_record(recordFileName, startTimeSeconds, endTimeSeconds) : false;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return false;
    }
}

RecordCamInfoResult Camera::record_camera(int camId, const char* recordFileName) {
    try {
        Player* p = player(camId);
        if (!p || !recordFileName) return {};
        return p->record_camera(recordFileName);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return {};
    }
}
void Camera::export_video(int id, const char* exportId, char** exportPaths, int size, int width, int height, int fps,
                          int bitrate, int timeStartSeconds, int timeEndSeconds, int timeEndDay,
                          const char* outputFilePath, char* errMsg) {
    try {
        ExportVideo* exporter = nullptr;
        {
            // Made once; it holds no state, so the exports themselves run outside the lock.
            SmartLocker l(cameraLock);
            if (!exportVideo)
                exportVideo = new ExportVideo([](const char* exportIdText) {
                    return GlobalProvider::cameraProvider->GetIsExporting(exportIdText);
                });
            exporter = exportVideo;
        }
        ExportVideoInfo info;
        info.Width = width;
        info.Height = height;
        info.FPS = fps;
        info.BitRate = bitrate;
        info.TimeStartSeconds = timeStartSeconds;
        info.TimeEndSeconds = timeEndSeconds;
        info.TimeEndDay = timeEndDay;
        if (exportId) std::snprintf(info.ExportId, sizeof info.ExportId, "%s", exportId);
        exporter->export_video(id, exportPaths, size, info, outputFilePath, errMsg);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        if (errMsg) std::snprintf(errMsg, ExportVideo::kErrorTextSize, "%s", "Unknown exception");
    }
}
