// Floor 2, base/ (includes platform).
#include "base/GlobalProvider.h"

// Matches debug switches against the id text; the commas keep camera 1 from matching inside
// ",12,".
bool GlobalProvider::IsSimpleDetectDebug() { return DebugCamera.load() && DebugCameraIds.get() == "s"; }

bool GlobalProvider::IsDebugCamera(int cameraId) {
    if (!DebugCamera.load()) return false;
    return DebugCameraIds.get().find("," + std::to_string(cameraId) + ",") != std::string::npos;
}
