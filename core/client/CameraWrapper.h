// Floor 7, client/ (includes platform, base, record, analytics, store, alpr, live, plate_engine).
// The client operations: start-up, shut-down, live view, recording, playback, export, record-file
// checks, and the plate-recognition and analytics switches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ClientObject.h"
#include "base/ClientRecords.h"

namespace Zelmor_ALPR_Core {

class CameraWrapper {
public:
    static bool InitializeLib(bool isSupportLPR, bool isSupportImgProcessing);
    static void Exit();

    // Window handles are X11 window ids; 0 means no window.
    static void Play(int32_t cameraId, const std::string& cameraName, const std::string& rtspStreamUrl,
                     bool enableRecordCamera, bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame,
                     uint64_t handle, int16_t viewMode);
    static void Stop(int32_t cameraId);
    static void UpdateHandle(int32_t cameraId, bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame,
                             uint64_t handle, int16_t viewMode);
    // Copies the camera's recent video packets between two moments into a clip file, in the
    // container its extension names, without decoding. The moments are values of
    // platform::GetTickCount64() (platform/Platform.h), the clock of the camera's packet ring:
    // milliseconds, whatever the names say; a client reads that counter to form them. The ring
    // fills while the camera records continuously, or records motion with plate detection on.
    // False for an unknown camera, no range or a failed write (which leaves no file).
    static bool MotionRecord(int32_t camId, const std::string& recordFileName, uint64_t startTimeSeconds,
                             uint64_t endTimeSeconds);
    static std::optional<RecordCameraResult> RecordCamera(int32_t camId, const std::string& recordFileName);
    // obj must hold a RecognitionResultFromOtherServer: throws std::invalid_argument when it is
    // empty and std::bad_cast when it holds another type.
    static void SetRecognitionResultFromOtherServer(const ClientObject& obj);
    static bool CheckAllowMergeJPPlateResult(int32_t vaIndex, int32_t detectionSessionId);
    static bool UpdateIsRender(int32_t camId, bool isRender);
    static void UpdateIsPauseThread(bool isPause);
    static bool IsCameraHangs(int32_t camId);
    static bool CheckIsCameraWaitDetecting(int32_t camId, bool isSet);
    static void StartPlayback(int32_t camId, const PlaybackCameraInfoCS& playbackCameraInfo, uint64_t handle);
    static void StopPlayback(int32_t camId);
    static void UpdatePlayback(int32_t camId, const PlaybackCameraInfoCS& playbackCameraInfo, uint64_t handl);
    static void UpdatePlaybackSpeed(int32_t camId, float speed);
    static void ParkingLotCheckoutArea(int32_t cameraId, int64_t areaId);
    static void DownloadAdvancedImageProcessingLibSucces();
    static ExportVideoResult ExportVideo(int32_t camId, const ExportVideoInfoCS& exportInfo);
    static std::pair<int32_t, int32_t> ReadRecordFile(const std::string& recordFile);
    static int32_t FixRecordFile(const std::string& recordFile);

    // Start-up has been run and has not failed.
    static bool IsInitialized();

private:
    static bool isInit;
};

class CSharpWrapper {
public:
    static void InitAll(bool isSupportLPR, bool isSupportImgProcessing);
    static void Exit();
    // Reads the plates of an encoded still image; none when the engine gave no readings.
    static std::optional<std::vector<LicensePlateRecognitionResult2>> Recognition(const std::vector<uint8_t>* byteData);
};

// A seam for tests of the start-up and shut-down orders: the hook sees each step by name
// ("Camera::initialize", "ImageProcessing_API::initialize", "SimpleLPR_API::initialize",
// "ALPRCore::start_thread", "ImageProcessing_API::release", "Camera::exit", "ALPRCore::release",
// "SimpleLPR_API::release") just before it runs. When the hook answers a value for a step that
// gives a result, the step is not run and that value stands as its result.
using StartupStepHook = std::function<std::optional<bool>(std::string_view step)>;
void SetStartupStepHook(StartupStepHook hook);

}  // namespace Zelmor_ALPR_Core
