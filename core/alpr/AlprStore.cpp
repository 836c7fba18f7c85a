// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/AlprStore.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#if __has_include("analytics/VASetting.h")
// Gives the plate code its per-camera settings and four shared locks from one of two back ends,
// chosen when the code is built. If analytics/VASetting.h can be included, both come from
// GlobalProvider::cameraProvider, and settings are translated field by field between VASetting and
// PlateSetting. Otherwise the locks and a map of settings live here. Both back ends offer the same
// functions, so callers need not know which one is in use.
#define ZELMOR_ALPR_USE_CAMERA_PROVIDER 1
#include "analytics/VASetting.h"
#include "store/CameraProvider.h"
#include "base/GlobalProvider.h"
#endif

namespace AlprStore {

namespace {
// A negative value means no override; 0 is a real override and reports no cameras. The resulting
// total sets the lower limit for the worker's va_processing_time.
std::atomic<int32_t> g_totalOverride{-1};
}

#if ZELMOR_ALPR_USE_CAMERA_PROVIDER

// These four return the provider's own lock objects, so cameraProvider must be set before the
// first call.
MyCriticalSection& globalLock() { return GlobalProvider::cameraProvider->globalLock; }
MyCriticalSection& vaDetectGlobalLock() { return GlobalProvider::cameraProvider->vaDetectGlobalLock; }
MyCriticalSection& vaAnalyticsLock() { return GlobalProvider::cameraProvider->vaAnalyticsLock; }
MyCriticalSection& setDetectResultLock() { return GlobalProvider::cameraProvider->setDetectResultLock; }

// Builds a new PlateSetting at each call, so the caller holds a snapshot: a later change reaches a
// slot only when set_cam_data asks again.
std::shared_ptr<const PlateSetting> GetPlateSetting(int32_t camId) {
    std::shared_ptr<VASetting> va = GlobalProvider::cameraProvider->GetVASetting(camId);
    if (!va) return nullptr;
    auto s = std::make_shared<PlateSetting>();
    s->EnableMotionDirectionDetect = va->EnableMotionDirectionDetect;
    s->InMotionDirection = va->InMotionDirection;
    s->AutoLightBalance = va->AutoLightBalance;
    s->CameraPosition = va->CameraPosition;
    s->Steep = va->Steep;
    s->PriorityEnter = va->PriorityEnter;
    // set_cam_data asks for the settings before it writes to the slot, so this throw leaves the
    // earlier binding untouched, whereas a null return still lets it store the new camera id.
    if (!va->anotherServerVASetting) throw std::runtime_error("camera without outside-recognition settings");
    const AnotherServerVASetting& o = *va->anotherServerVASetting;
    s->DetectPlateByAnotherServer = o.DetectPlateByAnotherServer;
    s->EnableAdvancedDetectPlate = o.EnableAdvancedDetectPlate;
    // Only whether an address is present is passed on, not the address.
    s->HasServerAddress = !o.ServerAddress.empty();
    s->SendOriginalImageSize = o.SendOriginalImageSize;
    // Without a shape list VaShapes stays null, which set_cam_data tests before it builds masks.
    if (va->VaShapes) {
        s->VaShapes = std::make_shared<std::vector<PlateShape>>();
        for (const auto& shape : *va->VaShapes) {
            // Null entries are left out, so positions in the two lists need not match.
            if (!shape) continue;
            PlateShape p;
            // Kept as a plain number; set_cam_data compares it with 2 to pick out the masks.
            p.ShapeType = static_cast<int32_t>(shape->ShapeType);
            p.XPercent = shape->XPercent;
            p.YPercent = shape->YPercent;
            p.WidthPercent = shape->WidthPercent;
            p.HeightPercent = shape->HeightPercent;
            s->VaShapes->push_back(p);
        }
    }
    return s;
}

int32_t GetTotalCameraEnableDetectPlate() {
    int32_t o = g_totalOverride.load();
    return o >= 0 ? o : GlobalProvider::cameraProvider->GetTotalCameraEnableDetectPlate();
}

void SetPlateSetting(int32_t camId, const PlateSetting& s) {
    // The reverse of GetPlateSetting: va starts from its defaults, and only the fields that
    // PlateSetting knows are filled in.
    VASetting va;
    va.EnableMotionDirectionDetect = s.EnableMotionDirectionDetect;
    va.InMotionDirection = s.InMotionDirection;
    va.AutoLightBalance = s.AutoLightBalance;
    va.CameraPosition = s.CameraPosition;
    va.Steep = s.Steep;
    va.PriorityEnter = s.PriorityEnter;
    va.anotherServerVASetting->DetectPlateByAnotherServer = s.DetectPlateByAnotherServer;
    va.anotherServerVASetting->EnableAdvancedDetectPlate = s.EnableAdvancedDetectPlate;
    // PlateSetting knows only whether an address exists, so the text itself does not survive a
    // round trip; any text that is not empty reads back as HasServerAddress true.
    va.anotherServerVASetting->ServerAddress = s.HasServerAddress ? "127.0.0.1" : "";
    va.anotherServerVASetting->SendOriginalImageSize = s.SendOriginalImageSize;
    if (s.VaShapes) {
        va.VaShapes = std::make_shared<std::vector<VAShapeRef>>();
        for (const PlateShape& p : *s.VaShapes) {
            auto shape = std::make_shared<VAShape>();
            shape->ShapeType = static_cast<VA_SHAPE_TYPE_ENUM>(p.ShapeType);
            shape->XPercent = p.XPercent;
            shape->YPercent = p.YPercent;
            shape->WidthPercent = p.WidthPercent;
            shape->HeightPercent = p.HeightPercent;
            va.VaShapes->push_back(shape);
        }
    }
    GlobalProvider::cameraProvider->SetVASetting(camId, va);
}

#else  // stand-in store until the per-camera store offers the settings and the monitors

namespace {
MyCriticalSection g_globalLock, g_vaDetectGlobalLock, g_vaAnalyticsLock, g_setDetectResultLock;
// Guards the map alone and is held only inside the two functions below; the four locks above are
// taken by the callers.
std::mutex g_settingsMutex;
std::map<int32_t, std::shared_ptr<const PlateSetting>> g_settings;
}  // namespace

MyCriticalSection& globalLock() { return g_globalLock; }
MyCriticalSection& vaDetectGlobalLock() { return g_vaDetectGlobalLock; }
MyCriticalSection& vaAnalyticsLock() { return g_vaAnalyticsLock; }
MyCriticalSection& setDetectResultLock() { return g_setDetectResultLock; }

std::shared_ptr<const PlateSetting> GetPlateSetting(int32_t camId) {
    // -1 stands for no camera and gives null; other ids outside 0 to 99 throw.
    if (camId == -1) return nullptr;
    if (camId < 0 || camId >= 100) throw std::out_of_range("camera id out of range");
    std::lock_guard<std::mutex> g(g_settingsMutex);
    // The first request for a camera creates its entry with default settings, and later requests
    // share that object until SetPlateSetting replaces it.
    auto& slot = g_settings[camId];
    if (!slot) slot = std::make_shared<PlateSetting>();
    return slot;
}

int32_t GetTotalCameraEnableDetectPlate() {
    int32_t o = g_totalOverride.load();
    return o >= 0 ? o : 0;
}

void SetPlateSetting(int32_t camId, const PlateSetting& setting) {
    // Ids out of range are ignored here, while GetPlateSetting throws for them, except for -1.
    if (camId < 0 || camId >= 100) return;
    std::lock_guard<std::mutex> g(g_settingsMutex);
    // Puts a new object in place instead of changing the old one, so a reader that still holds the
    // earlier pointer keeps consistent settings.
    g_settings[camId] = std::make_shared<const PlateSetting>(setting);
}

#endif

// A negative n ends the override and brings back the back end's own count.
void SetTotalCameraEnableDetectPlateOverride(int32_t n) { g_totalOverride.store(n); }

}  // namespace AlprStore
