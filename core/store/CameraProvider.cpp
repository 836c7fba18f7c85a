// Floor 4, store/ (includes platform, base, record, analytics).
#include "store/CameraProvider.h"

#include <stdexcept>

#include "analytics/AnalyticsStore.h"
#include "platform/Platform.h"

using Guard = std::lock_guard<std::recursive_mutex>;

// The process's one store, reached by every floor above through GlobalProvider.
namespace {
// Defined above the installer below in the same source file, so the store is constructed before
// the analytics answers that use it are registered.
CameraProvider g_cameraStore;
}
// Only an address is stored here, so the pointer is set before any run-time initialisation; the
// store behind it is usable only once its own constructor has run.
CameraProvider* const GlobalProvider::cameraProvider = &g_cameraStore;

namespace {
// The analytics floor asks the store through these answers.
const bool g_analyticsStoreInstalled = [] {
    // The lambdas capture nothing: they name the static store directly, so they stay valid for as
    // long as it does.
    AnalyticsStore::Install({[](int32_t cameraId, const VAShape& shape) { return g_cameraStore.InActiveTime(cameraId, shape); },
                             [](int32_t cameraId, const std::optional<std::string>& areaId) {
                                 // With isAdd false this is the removal path, which reads neither
                                 // the time nor the running flag passed here.
                                 g_cameraStore.UpdateRestartCameraTimes(cameraId, areaId, "", false, false);
                             },
                             [](int32_t cameraId) { return g_cameraStore.GetVASetting(cameraId); },
                             [](int32_t cameraId, int64_t shapeId) { return g_cameraStore.GetVAShapeById(cameraId, shapeId); }});
    return true;
}();
}  // namespace

namespace {

bool IsEmpty(const SharedList<BEHAVIOR_ENUM>& l) { return !l || l->empty(); }

// True when entry belongs to the area: it begins with the area id and a colon.
bool IsAreaEntry(const std::string& entry, const std::string& areaId) {
    // The size test comes first so that the index of the colon is within the entry. The colon
    // keeps ids apart: area "1" does not match "12:...", whose second character is '2'.
    return entry.size() > areaId.size() && entry.compare(0, areaId.size(), areaId) == 0 && entry[areaId.size()] == ':';
}

void RemoveFirstAreaEntry(std::vector<std::string>& list, const std::string& areaId) {
    // Stopping at the first match is enough because the add path calls this before it appends; the
    // return also avoids using the iterator that erase has invalidated.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (IsAreaEntry(*it, areaId)) {
            list.erase(it);
            return;
        }
    }
}

// The preview shape always reports itself active and without behaviours.
void NormalisePreview(VAShape& s) {
    // Both fields are written only when they differ, so a shape already in this state is merely
    // read, which matters because callers hold it without the lock.
    if (!s.ActiveArea) s.ActiveArea = true;
    // A new list is installed instead of clearing the old one, so another holder of the old list
    // keeps its contents.
    if (!s.Behaviors || !s.Behaviors->empty()) s.Behaviors = std::make_shared<std::vector<BEHAVIOR_ENUM>>();
}

}  // namespace

int32_t CameraProvider::Slot(int32_t cameraId) {
    if (cameraId == -1) return -1;
    // The range test guards the fixed arrays; callers run it before they lock or index anything.
    if (cameraId < 0 || cameraId >= kCameraCount)
        throw std::out_of_range("camera id " + std::to_string(cameraId) + " is outside 0 to 99");
    return cameraId;
}

// Counts afresh over all slots instead of adjusting a running total, so repeated or unchanged sets
// cannot make it drift. A setting edited in place through GetVASetting is not noticed until the
// next SetIsPlaying or SetVASetting.
void CameraProvider::RecountEnableDetectPlate() {
    int32_t count = 0;
    for (int32_t i = 0; i < kCameraCount; ++i) {
        const auto& s = vaSettings[i];
        if (isPlaying[i] && s && s->EnablePlateDetect && s->VAIndex != -1) ++count;
    }
    totalCameraEnableDetectPlate = count;
}

bool CameraProvider::GetIsPlaying(int32_t cameraId) const {
    const int32_t i = Slot(cameraId);
    if (i < 0) return false;
    Guard g(lockCS);
    return isPlaying[i];
}

void CameraProvider::SetIsPlaying(int32_t cameraId, bool value) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return;
    Guard g(lockCS);
    isPlaying[i] = value;
    // Done under the same lock as the write, so no reader sees a total that disagrees with the
    // flag just stored.
    RecountEnableDetectPlate();
}

bool CameraProvider::GetIsConnected(int32_t cameraId) const {
    const int32_t i = Slot(cameraId);
    if (i < 0) return false;
    Guard g(lockCS);
    return isConnected[i];
}

void CameraProvider::SetIsConnected(int32_t cameraId, bool value) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return;
    Guard g(lockCS);
    isConnected[i] = value;
}

std::shared_ptr<CameraResolution> CameraProvider::GetResolution(int32_t cameraId) const {
    const int32_t i = Slot(cameraId);
    if (i < 0) return nullptr;
    Guard g(lockCS);
    return cameraResolutions[i];
}

void CameraProvider::SetResolution(int32_t cameraId, int32_t width, int32_t height) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return;
    // Filled before the lock is taken, so the lock covers only the pointer swap.
    auto r = std::make_shared<CameraResolution>();
    r->Width = width;
    r->Height = height;
    Guard g(lockCS);
    cameraResolutions[i] = std::move(r);
}

std::shared_ptr<VASetting> CameraProvider::GetVASetting(int32_t cameraId) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return nullptr;
    Guard g(lockCS);
    // Creation happens under the lock, so two first callers get the same object.
    if (!vaSettings[i]) vaSettings[i] = std::make_shared<VASetting>();
    return vaSettings[i];
}

void CameraProvider::SetVASetting(int32_t cameraId, const VASetting& vaSetting) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return;
    Guard g(lockCS);
    auto copy = std::make_shared<VASetting>();
    copy->CopyFrom(vaSetting);
    // Pointers obtained earlier keep referring to the previous settings; callers must fetch again
    // to see these.
    vaSettings[i] = std::move(copy);
    RecountEnableDetectPlate();
}

std::shared_ptr<VAShapeList> CameraProvider::GetImageProcessingVAShapes(int32_t cameraId) const {
    const int32_t i = Slot(cameraId);
    if (i < 0) return nullptr;
    Guard g(lockCS);
    // Unlike GetVASetting, this leaves an unused slot empty.
    if (!vaSettings[i]) return nullptr;
    return vaSettings[i]->GetImageProcessingVAShapes();
}

void CameraProvider::SetImageProcessingSettingVAShapes(const VAShape& vaShape) {
    auto copy = std::make_shared<VAShape>();
    copy->CopyFrom(vaShape);
    NormalisePreview(*copy);
    Guard g(lockCS);
    imProcessingSettingVAShape = std::move(copy);
}

std::shared_ptr<VAShapeList> CameraProvider::GetImageProcessingSettingVAShapes() {
    Guard g(lockCS);
    if (!imProcessingSettingVAShape) return nullptr;
    // Normalised when stored; only a caller that changed the stored shape makes this write.
    NormalisePreview(*imProcessingSettingVAShape);
    // The list is new on each call but its element is the shared preview shape, so changing the
    // list is private while changing the shape is not.
    return std::make_shared<VAShapeList>(VAShapeList{imProcessingSettingVAShape});
}

std::shared_ptr<RecordSetting> CameraProvider::GetRecordSetting(int32_t cameraId) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return nullptr;
    Guard g(lockCS);
    if (!recordSettings[i]) recordSettings[i] = std::make_shared<RecordSetting>();
    return recordSettings[i];
}

void CameraProvider::SetRecordSetting(int32_t cameraId, const RecordSetting& recordSetting) {
    const int32_t i = Slot(cameraId);
    if (i < 0) return;
    auto copy = std::make_shared<RecordSetting>();
    copy->CopyFrom(recordSetting);
    Guard g(lockCS);
    recordSettings[i] = std::move(copy);
}

std::shared_ptr<VAShape> CameraProvider::GetVAProcessingRect(int32_t cameraId) {
    // The lock is released once this returns; the shared pointer keeps these settings alive during
    // the walk even if a setter replaces them.
    auto settings = GetVASetting(cameraId);
    if (!settings || !settings->VaShapes) return nullptr;
    for (const VAShapeRef& s : *settings->VaShapes) {
        if (s && s->ShapeType == VA_SHAPE_TYPE_ENUM::RECTANGLE && (!s->ActiveArea || IsEmpty(s->Behaviors))) return s;
    }
    return nullptr;
}

std::shared_ptr<VAShape> CameraProvider::GetVAShapeById(int32_t cameraId, int64_t vaShapeId) {
    auto settings = GetVASetting(cameraId);
    if (!settings || !settings->VaShapes) return nullptr;
    for (const VAShapeRef& s : *settings->VaShapes)
        if (s && s->Id == vaShapeId) return s;
    return nullptr;
}

int32_t CameraProvider::GetCameraVAIndex(int32_t cameraId) {
    auto settings = GetVASetting(cameraId);
    // The settings are null only for camera -1, since any valid slot is filled on access.
    return settings ? settings->VAIndex : -1;
}

int32_t CameraProvider::GetTotalCameraEnableDetectPlate() const {
    Guard g(lockCS);
    return totalCameraEnableDetectPlate;
}

std::map<int32_t, std::vector<std::string>> CameraProvider::GetRestartCameraTimes() const {
    Guard g(lockCS);
    return restartCameraTimes;
}

void CameraProvider::UpdateRestartCameraTimes(int32_t cameraId, const std::optional<std::string>& areaId,
                                              const std::string& time, bool isRunning, bool isAdd) {
    if (Slot(cameraId) < 0) return;
    Guard g(lockCS);
    if (isAdd) {
        // An add without an area is filed under the empty id, giving an entry that starts with the
        // colon.
        const std::string id = areaId.value_or("");
        auto& list = restartCameraTimes[cameraId];
        RemoveFirstAreaEntry(list, id);
        // For area 7, time "28800_63059-" and a running window, the entry is "7:28800_63059-true".
        // A replaced entry moves to the end of the list.
        list.push_back(id + ":" + time + (isRunning ? "true" : "false"));
        return;
    }
    // Looked up with find so that a removal for an unknown camera does not create an empty list.
    auto it = restartCameraTimes.find(cameraId);
    if (it == restartCameraTimes.end()) return;
    if (!areaId) {
        restartCameraTimes.erase(it);
        return;
    }
    RemoveFirstAreaEntry(it->second, *areaId);
    if (it->second.empty()) restartCameraTimes.erase(it);
}

bool CameraProvider::InActiveTime(int32_t cameraId, const VAShape& vaShape) {
    Slot(cameraId);  // refuses ids outside -1..99
    // This early answer leaves any entry recorded earlier for the area as it was.
    if (!vaShape.ActiveTimes || vaShape.ActiveTimes->empty() || IsEmpty(vaShape.Behaviors)) return true;

    const platform::LocalDateTime t = platform::GetLocalTime();
    const int64_t now = (static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second;

    std::string windows;
    bool active = false;
    for (const auto& w : *vaShape.ActiveTimes) {
        if (!w) continue;
        const int64_t from = (static_cast<int64_t>(w->FromHour) * 60 + w->FromMinute) * 60;
        // A window from 08:00 to 17:30 gives from 28800 and to 63000 + 59 = 63059, so it reaches
        // into its closing minute.
        const int64_t to = (static_cast<int64_t>(w->ToHour) * 60 + w->ToMinute) * 60 + 59;
        windows += std::to_string(from) + "_" + std::to_string(to) + "-";
        // The loop goes on after a match because the recorded text must list every non-null
        // window.
        if (from <= now && now < to) active = true;
    }
    // Camera -1 still gets its answer, but this call records nothing for it.
    UpdateRestartCameraTimes(cameraId, std::to_string(vaShape.Id), windows, active, true);
    return active;
}

bool CameraProvider::GetIsExporting(const std::string& exportId) const {
    Guard g(lockCS);
    auto it = isExporting.find(exportId);
    // Asking about an unknown id adds no entry to the map.
    return it != isExporting.end() && it->second;
}

bool CameraProvider::GetIsExporting(const char* exportId) const {
    // Building a std::string from a null pointer is undefined, so null is answered before the
    // conversion.
    if (!exportId) return false;
    return GetIsExporting(std::string(exportId));
}

void CameraProvider::SetIsExporting(const std::string& exportId, bool value) {
    Guard g(lockCS);
    // Setting false keeps the key in the map, where it reads the same as an id never set.
    isExporting[exportId] = value;
}
