// Floor 4, store/ (includes platform, base, record, analytics).
// The per-camera store for camera ids 0 to 99, and the process-wide monitors of plate recognition.
//
// Camera id -1 means no camera: setters do nothing, getters answer false, -1 or nullptr without
// touching a table. Any other id outside 0..99 is refused with std::out_of_range and nothing is
// stored.
//
// Records handed out (settings, record settings, resolutions, the preview shape) are the stored
// objects themselves and are read by their callers without the store's lock. A setter never
// rewrites a stored record in place: it fills a new record and puts it in the slot, so a record
// already handed out stays whole while another thread reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/VASetting.h"
#include "base/GlobalProvider.h"
#include "platform/MyCriticalSection.h"
#include "record/RecordSetting.h"

class CameraProvider {
public:
    static constexpr int32_t kCameraCount = 100;

    CameraProvider() = default;
    CameraProvider(const CameraProvider&) = delete;
    CameraProvider& operator=(const CameraProvider&) = delete;

    // Re-entrant monitors of plate recognition; nothing in the store takes them.
    MyCriticalSection globalLock;
    MyCriticalSection vaDetectGlobalLock;
    MyCriticalSection vaAnalyticsLock;
    MyCriticalSection setDetectResultLock;

    bool GetIsPlaying(int32_t cameraId) const;
    // Stores, then recounts the cameras with plate detection.
    void SetIsPlaying(int32_t cameraId, bool value);
    bool GetIsConnected(int32_t cameraId) const;
    void SetIsConnected(int32_t cameraId, bool value);

    // nullptr before the first SetResolution.
    std::shared_ptr<CameraResolution> GetResolution(int32_t cameraId) const;
    void SetResolution(int32_t cameraId, int32_t width, int32_t height);

    // The slot's settings, made with the defaults on first access.
    std::shared_ptr<VASetting> GetVASetting(int32_t cameraId);
    // Stores a copy (VASetting::CopyFrom) of the given settings, then recounts.
    void SetVASetting(int32_t cameraId, const VASetting& vaSetting);
    // nullptr when the slot has no settings yet; otherwise VASetting::GetImageProcessingVAShapes.
    std::shared_ptr<VAShapeList> GetImageProcessingVAShapes(int32_t cameraId) const;

    // The shape that the client's editor previews: a copy of the given one.
    void SetImageProcessingSettingVAShapes(const VAShape& vaShape);
    // nullptr before any preview shape; otherwise a new list holding the stored preview shape,
    // which always reports ActiveArea true and no behaviours.
    std::shared_ptr<VAShapeList> GetImageProcessingSettingVAShapes();

    std::shared_ptr<RecordSetting> GetRecordSetting(int32_t cameraId);
    void SetRecordSetting(int32_t cameraId, const RecordSetting& recordSetting);

    // The plate-recognition rectangle: the first RECTANGLE that is not active or has no behaviours.
    std::shared_ptr<VAShape> GetVAProcessingRect(int32_t cameraId);
    // The stored shape itself whose Id is vaShapeId, or nullptr.
    std::shared_ptr<VAShape> GetVAShapeById(int32_t cameraId, int64_t vaShapeId);
    // VAIndex of the camera's settings; -1 for camera -1.
    int32_t GetCameraVAIndex(int32_t cameraId);
    int32_t GetTotalCameraEnableDetectPlate() const;

    // A copy of the daily-window record of every camera's analytics areas.
    std::map<int32_t, std::vector<std::string>> GetRestartCameraTimes() const;
    // isAdd: replaces the area's entry with areaId + ":" + time + "true"/"false".
    // Otherwise removes the area's entry (the camera's whole list when areaId is none), and the
    // camera when its list is left empty.
    void UpdateRestartCameraTimes(int32_t cameraId, const std::optional<std::string>& areaId, const std::string& time,
                                  bool isRunning, bool isAdd);
    // Whether the local time lies in one of the shape's daily windows (always, without windows or
    // behaviours); records the result for the area.
    bool InActiveTime(int32_t cameraId, const VAShape& vaShape);

    // True only when the export id was set to true.
    bool GetIsExporting(const std::string& exportId) const;
    bool GetIsExporting(const char* exportId) const;
    void SetIsExporting(const std::string& exportId, bool value);

private:
    // -1 for camera -1, the slot for 0..99; throws std::out_of_range otherwise.
    static int32_t Slot(int32_t cameraId);
    // Runs under lockCS.
    void RecountEnableDetectPlate();

    mutable std::recursive_mutex lockCS;
    bool isPlaying[kCameraCount] = {};
    bool isConnected[kCameraCount] = {};
    std::shared_ptr<CameraResolution> cameraResolutions[kCameraCount];
    std::shared_ptr<VASetting> vaSettings[kCameraCount];
    std::shared_ptr<RecordSetting> recordSettings[kCameraCount];
    std::map<int32_t, std::vector<std::string>> restartCameraTimes;
    std::map<std::string, bool> isExporting;
    int32_t totalCameraEnableDetectPlate = 0;
    std::shared_ptr<VAShape> imProcessingSettingVAShape;
};
