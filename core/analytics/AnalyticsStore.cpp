// Floor 3, analytics/ (includes platform, base, image_processing).
#include "analytics/AnalyticsStore.h"

#include <mutex>

namespace AnalyticsStore {
namespace {

struct State {
    std::mutex lock;
    Hooks hooks;
};
// Made on first use, so the store's installation at load time never meets it unconstructed.
State& Current() {
    static State* state = new State;
    return *state;
}

}  // namespace

void Install(Hooks hooks) {
    State& s = Current();
    std::lock_guard<std::mutex> g(s.lock);
    s.hooks = std::move(hooks);
}

Hooks Installed() {
    State& s = Current();
    std::lock_guard<std::mutex> g(s.lock);
    return s.hooks;
}

bool InActiveTime(int32_t cameraId, const VAShape& shape) {
    auto f = Installed().inActiveTime;
    return f ? f(cameraId, shape) : true;
}

void DropRestartTimes(int32_t cameraId, const std::optional<std::string>& areaId) {
    auto f = Installed().dropRestartTimes;
    if (f) f(cameraId, areaId);
}

std::shared_ptr<VASetting> GetVASetting(int32_t cameraId) {
    auto f = Installed().vaSetting;
    return f ? f(cameraId) : nullptr;
}

std::shared_ptr<VAShape> GetVAShapeById(int32_t cameraId, int64_t shapeId) {
    auto f = Installed().vaShapeById;
    return f ? f(cameraId, shapeId) : nullptr;
}

}  // namespace AnalyticsStore
