// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/StoreAccess.h"

#include <exception>
#include <mutex>

#include "store/CameraProvider.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"

namespace live {
namespace {
// The store keeps slots 0..99 only and throws for other ids; the player never asks for another
// camera, but a bad id must not reach it.
bool InStore(int cameraId) { return cameraId >= 0 && cameraId < CameraProvider::kCameraCount; }

// Answers the player's questions about a camera and passes its state on to the store. An operation
// first takes a snapshot of the overrides and uses the matching function if one is set. Otherwise
// it checks the id and the provider, calls the store, and turns an exception into a log entry and
// a default answer.
CameraProvider* Store() { return GlobalProvider::cameraProvider; }

std::mutex g_mutex;
std::shared_ptr<const StoreAccess::Overrides> g_overrides;

// The lock covers just the copy of the pointer, so an override runs without g_mutex. The snapshot
// keeps its set alive even if SetOverrides replaces it meanwhile.
std::shared_ptr<const StoreAccess::Overrides> Current() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_overrides;
}
}  // namespace

void StoreAccess::SetOverrides(std::shared_ptr<const Overrides> overrides) {
    std::lock_guard<std::mutex> g(g_mutex);
    // Null puts the store back in charge. Calls already under way finish with the snapshot they
    // took.
    g_overrides = std::move(overrides);
}

std::optional<VASettingView> StoreAccess::GetVASetting(int cameraId) {
    auto o = Current();
    // The override gets the id without a range check and may answer nullopt, which the store path
    // below never does.
    if (o && o->getVASetting) return o->getVASetting(cameraId);
    if (!InStore(cameraId) || !Store()) return VASettingView{};
    try {
        auto s = Store()->GetVASetting(cameraId);
        // A camera without settings gets the view's defaults, such as VAIndex -1, and not nullopt.
        if (!s) return VASettingView{};
        VASettingView v;
        v.VAIndex = s->VAIndex;
        v.UseLocalVA = s->UseLocalVA;
        v.VAProcessingTimeMS = s->VAProcessingTimeMS;
        v.EnableMotionRecord = s->EnableMotionRecord;
        v.ShapeEnablesMotionRecord = s->IsVaShapeEnableMotionRecord(cameraId);
        return v;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return VASettingView{};
    }
}

int32_t StoreAccess::GetCameraVAIndex(int cameraId) {
    auto o = Current();
    if (o && o->getCameraVAIndex) return o->getCameraVAIndex(cameraId);
    // A set that overrides just the settings decides the index as well, so the two answers agree:
    // a VAIndex of 3 gives 3, and nullopt gives -1.
    if (o && o->getVASetting) {
        auto s = o->getVASetting(cameraId);
        return s ? s->VAIndex : -1;
    }
    if (!InStore(cameraId) || !Store()) return -1;
    try {
        return Store()->GetCameraVAIndex(cameraId);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return -1;
    }
}

std::optional<VAShapeRect> StoreAccess::GetVAProcessingRect(int cameraId) {
    auto o = Current();
    if (o && o->getVAProcessingRect) return o->getVAProcessingRect(cameraId);
    if (!InStore(cameraId) || !Store()) return std::nullopt;
    try {
        auto shape = Store()->GetVAProcessingRect(cameraId);
        // Nullopt means that there is no shape. A shape with Width 0 is still returned, and the
        // caller has to judge it.
        if (!shape) return std::nullopt;
        VAShapeRect r;
        r.XPercent = shape->XPercent;
        r.YPercent = shape->YPercent;
        r.WidthPercent = shape->WidthPercent;
        r.HeightPercent = shape->HeightPercent;
        r.Width = shape->Width;
        r.Height = shape->Height;
        return r;
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return std::nullopt;
    }
}

std::shared_ptr<VAShapeList> StoreAccess::ImageProcessingShapes(int cameraId, bool preview) {
    auto o = Current();
    if (o && o->imageProcessingShapes) return o->imageProcessingShapes(cameraId, preview);
    if (!Store()) return nullptr;
    try {
        // The preview list belongs to no camera, so it comes before the id check: id -1 with
        // preview reaches the store, without preview it gives nullptr.
        if (preview) return Store()->GetImageProcessingSettingVAShapes();
        if (!InStore(cameraId)) return nullptr;
        return Store()->GetImageProcessingVAShapes(cameraId);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        return nullptr;
    }
}

int StoreAccess::ImageProcessingShapeCount(int cameraId, bool preview) {
    auto o = Current();
    if (o && o->imageProcessingShapeCount) return o->imageProcessingShapeCount(cameraId, preview);
    // This goes through the function above, so an override of the list is counted too.
    auto shapes = ImageProcessingShapes(cameraId, preview);
    return shapes ? static_cast<int>(shapes->size()) : 0;
}

void StoreAccess::SetIsConnected(int cameraId, bool connected) {
    auto o = Current();
    if (o && o->setIsConnected) {
        o->setIsConnected(cameraId, connected);
        return;
    }
    if (!InStore(cameraId) || !Store()) return;
    try {
        Store()->SetIsConnected(cameraId, connected);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void StoreAccess::SetResolution(int cameraId, int width, int height) {
    auto o = Current();
    if (o && o->setResolution) {
        o->setResolution(cameraId, width, height);
        return;
    }
    if (!InStore(cameraId) || !Store()) return;
    try {
        Store()->SetResolution(cameraId, width, height);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

}  // namespace live
