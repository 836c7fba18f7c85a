// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// What plate recognition needs of the per-camera store: the four process-wide monitors, the
// plate settings of a camera and the number of plate cameras. The one place that binds plate
// recognition to CameraProvider.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/MyCriticalSection.h"

namespace AlprStore {

// The re-entrant monitors (what each guards is listed in ALPRCore.h).
MyCriticalSection& globalLock();
MyCriticalSection& vaDetectGlobalLock();
MyCriticalSection& vaAnalyticsLock();
MyCriticalSection& setDetectResultLock();

// A shape of the camera's settings, as far as plate recognition reads it.
struct PlateShape {
    int32_t ShapeType = 0;  // 2 = MASK
    double XPercent = 0;
    double YPercent = 0;
    double WidthPercent = 0;
    double HeightPercent = 0;
};

// The fields of a camera's settings that a plate-recognition slot copies.
struct PlateSetting {
    bool EnableMotionDirectionDetect = true;
    bool InMotionDirection = false;
    bool AutoLightBalance = false;
    int16_t CameraPosition = 157;
    int16_t Steep = 0;
    bool PriorityEnter = true;
    // anotherServerVASetting
    bool DetectPlateByAnotherServer = false;
    bool EnableAdvancedDetectPlate = false;
    bool HasServerAddress = false;
    bool SendOriginalImageSize = false;
    // nullptr: no shape list
    std::shared_ptr<std::vector<PlateShape>> VaShapes;
};

// The camera's settings (defaults when none were stored); nullptr for camera -1. Throws for an id
// outside the store.
std::shared_ptr<const PlateSetting> GetPlateSetting(int32_t camId);
// The playing cameras with plate detection and a VA index.
int32_t GetTotalCameraEnableDetectPlate();

// Test and tool hooks: store a camera's settings; force the plate-camera count (-1 asks the store).
void SetPlateSetting(int32_t camId, const PlateSetting& setting);
void SetTotalCameraEnableDetectPlateOverride(int32_t n);

}  // namespace AlprStore
