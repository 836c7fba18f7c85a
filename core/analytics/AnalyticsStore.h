// Floor 3, analytics/ (includes platform, base, image_processing).
// What the analytics need of the per-camera store: whether a shape is inside its daily windows,
// and dropping a camera's (or one shape's) record of restart times. The store sits above this
// floor and installs its answers when the core is loaded; without them every shape is active and
// nothing is dropped. Tests may install answers of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class VAShape;

namespace AnalyticsStore {

struct Hooks {
    std::function<bool(int32_t cameraId, const VAShape& shape)> inActiveTime;
    // areaId: the shape's Id as decimal text, or none for all the camera's records.
    std::function<void(int32_t cameraId, const std::optional<std::string>& areaId)> dropRestartTimes;
};

// Replaces the installed answers (an empty function keeps the default).
void Install(Hooks hooks);
Hooks Installed();

bool InActiveTime(int32_t cameraId, const VAShape& shape);
void DropRestartTimes(int32_t cameraId, const std::optional<std::string>& areaId);

}  // namespace AnalyticsStore
