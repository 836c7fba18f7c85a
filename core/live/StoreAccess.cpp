#include "live/StoreAccess.h"

#include <atomic>
#include <mutex>

namespace live {
namespace {
std::mutex g_mutex;
std::shared_ptr<const StoreAccess::Overrides> g_overrides;

std::shared_ptr<const StoreAccess::Overrides> Current() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_overrides;
}
}  // namespace

void StoreAccess::SetOverrides(std::shared_ptr<const Overrides> overrides) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_overrides = std::move(overrides);
}

std::optional<VASettingView> StoreAccess::GetVASetting(int cameraId) {
    auto o = Current();
    if (o && o->getVASetting) return o->getVASetting(cameraId);
    return VASettingView{};
}

int32_t StoreAccess::GetCameraVAIndex(int cameraId) {
    auto o = Current();
    if (o && o->getCameraVAIndex) return o->getCameraVAIndex(cameraId);
    if (o && o->getVASetting) {
        auto s = o->getVASetting(cameraId);
        return s ? s->VAIndex : -1;
    }
    return -1;
}

std::optional<VAShapeRect> StoreAccess::GetVAProcessingRect(int cameraId) {
    auto o = Current();
    if (o && o->getVAProcessingRect) return o->getVAProcessingRect(cameraId);
    return std::nullopt;
}

int StoreAccess::ImageProcessingShapeCount(int cameraId, bool preview) {
    auto o = Current();
    if (o && o->imageProcessingShapeCount) return o->imageProcessingShapeCount(cameraId, preview);
    return 0;
}

void StoreAccess::SetIsConnected(int cameraId, bool connected) {
    auto o = Current();
    if (o && o->setIsConnected) o->setIsConnected(cameraId, connected);
}

void StoreAccess::SetResolution(int cameraId, int width, int height) {
    auto o = Current();
    if (o && o->setResolution) o->setResolution(cameraId, width, height);
}

}  // namespace live
