// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/AnalysisImageAccess.h"

#include <mutex>
#include <utility>

#include "store/CameraProvider.h"
#include "base/GlobalProvider.h"

namespace analysis_images {
namespace {
// Forwards image lookups and releases to whichever store is installed, and hands out the queue
// lock of the camera provider, so cameraProvider must be set before anyone locks.
std::mutex backendMutex;
Backend backend;

// Copies the callbacks under the mutex so that the store call itself runs without holding it.
Backend current() {
    std::lock_guard<std::mutex> g(backendMutex);
    return backend;
}
}  // namespace

cv::Mat get_detect_mat(int32_t matIndex) {
    auto b = current();
    if (b.get_detect_mat) return b.get_detect_mat(matIndex);
    return cv::Mat(0, 0, CV_8UC3);
}

void remove_detect_mat(int32_t matIndex) {
    auto b = current();
    if (b.remove_detect_mat) b.remove_detect_mat(matIndex);
}

MyCriticalSection& vaAnalyticsLock() { return GlobalProvider::cameraProvider->vaAnalyticsLock; }

void SetBackend(Backend b) {
    std::lock_guard<std::mutex> g(backendMutex);
    backend = std::move(b);
}

}  // namespace analysis_images
