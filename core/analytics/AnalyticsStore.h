// Floor 3, analytics/ (includes platform, base, image_processing).
// What the analytics need of the per-camera store: whether a shape is inside its daily windows,
// dropping a camera's (or one shape's) record of restart times, and the camera's settings and
// shapes as the store holds them. The store sits above this
// floor and installs its answers when the core is loaded; without them every shape is active and
// nothing is dropped. Tests may install answers of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class VAShape;
class VASetting;

namespace AnalyticsStore {

struct Hooks {
    std::function<bool(int32_t cameraId, const VAShape& shape)> inActiveTime;
    // areaId: the shape's Id as decimal text, or none for all the camera's records.
    std::function<void(int32_t cameraId, const std::optional<std::string>& areaId)> dropRestartTimes;
    std::function<std::shared_ptr<VASetting>(int32_t cameraId)> vaSetting;
    std::function<std::shared_ptr<VAShape>(int32_t cameraId, int64_t shapeId)> vaShapeById;
};

// Replaces the installed answers (an empty function keeps the default).
void Install(Hooks hooks);
Hooks Installed();

bool InActiveTime(int32_t cameraId, const VAShape& shape);
void DropRestartTimes(int32_t cameraId, const std::optional<std::string>& areaId);
// None without an installed answer.
std::shared_ptr<VASetting> GetVASetting(int32_t cameraId);
std::shared_ptr<VAShape> GetVAShapeById(int32_t cameraId, int64_t shapeId);

}  // namespace AnalyticsStore
