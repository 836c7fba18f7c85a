/*
 * Provides the one camera store and tells whether a camera id is marked for debugging.
 */
#include "client/GlobalProvider.h"

#include "client/CameraProvider.h"

namespace {
CameraProvider g_cameraStore;
}

CameraProvider* const GlobalProvider::cameraProvider = &g_cameraStore;

bool GlobalProvider::IsDebugCamera(int cameraId) {
    if (!DebugCamera.load()) return false;
    // Both commas belong to the search, so id 5 is not found in ",15,".
    return DebugCameraIds.get().find("," + std::to_string(cameraId) + ",") != std::string::npos;
}
