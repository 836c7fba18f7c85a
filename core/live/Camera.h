// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The process-wide entry object of the video side: media libraries, one live player and one
// playback per camera id, and the recording, playback, export and file-check requests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/MyCriticalSection.h"
#include "record/PlaybackCameraInfo.h"
#include "record/RecordCamInfoResult.h"

class Player;
class Playback;
class ExportVideo;

enum CAMERA_VIEW_MODE_ENUM : int8_t { LIVE = 1, PLAYBACK = 2, EDITOR_PREVIEW = 5 };

class Camera {
public:
    static constexpr int kSlots = 100;

    Camera();
    ~Camera();

    void initialize();
    void exit();

    void play(const char* cameraName, int id, const char* rtspStreamUrl, bool isFileStream, bool enableRecordCamera,
              bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame, void* handle, int8_t viewMode);
    bool resume(int id, const char* cameraName, const char* rtspStreamUrl, bool isFileStream, bool enableRecordCamera,
                bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame, void* handle, int8_t viewMode);
    void stop(int id);
    void update_handle(int id, bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame, void* handle,
                       int8_t viewMode);
    bool update_is_render(int id, bool isRender);
    bool is_camera_hangs(int camId);
    bool is_wait_detecting(int camId, bool isSet);

    bool motion_record(int camId, const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds);
    RecordCamInfoResult record_camera(int camId, const char* recordFileName);

    void start_playback(int camId, const PlaybackCameraInfo& playbackCamInfo, void* handle);
    void stop_playback(int camId);
    void update_playback(int camId, const PlaybackCameraInfo& playbackCamInfo, void* handle);
    void update_playback_speed(int camId, float speed);

    void export_video(int id, const char* exportId, char** exportPaths, int size, int width, int height, int fps,
                      int bitrate, int timeStartSeconds, int timeEndSeconds, int timeEndDay,
                      const char* outputFilePath, char* errMsg);

    int32_t read_record_file(const char* filePath, int32_t* beginSec, int32_t* endSec);
    int32_t fix_record_file(const char* filePath);

    // The slot's player, or nullptr (ids outside 0..99, before initialize, or never played).
    Player* player(int id);
    // The slot's playback, or nullptr (ids outside 0..99, before initialize, or never used).
    Playback* playback(int id);
    bool is_initialized() const { return tablesMade.load(); }

    // FFmpeg's lock-manager protocol on POSIX mutexes (0 create, 1 obtain, 2 release, 3 destroy).
    // FFmpeg 5 locks its global state itself, so it is not registered; kept for native callers.
    static int32_t lockmgr(void** mtx, int op);

private:
    // The slot's playback, made on first use under the camera lock; nullptr for ids outside 0..99.
    Playback* playback_slot(int id);
    // Stops every playback and waits for its loop to end.
    void stop_playbacks();

    std::array<Player*, kSlots> players{};
    std::array<Playback*, kSlots> playbacks{};
    MyCriticalSection cameraLock{4000};
    ExportVideo* exportVideo = nullptr;
    std::atomic<bool> tablesMade{false};
    std::atomic<bool> mediaStarted{false};
};

extern Camera cameraGlobalObject;
extern Camera* const camera;

extern "C" Camera* GetCameraGlobalObject();
