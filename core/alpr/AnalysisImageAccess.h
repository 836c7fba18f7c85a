// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The analysis's one door to the detection image store and to the lock of the analysis queue.
// Every use the analysis makes of them goes through here, so the store can be switched in one place.
#pragma once

#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "platform/MyCriticalSection.h"

namespace analysis_images {

// The stored image with this id (sharing its pixels), or an empty image when it is not stored.
cv::Mat get_detect_mat(int32_t matIndex);
// Gives back one use of the stored image; the store frees it when no use is left.
void remove_detect_mat(int32_t matIndex);

// The lock that guards the analysis queue and every queued record.
MyCriticalSection& vaAnalyticsLock();

// The store behind the two calls above. Until one is installed, every image is missing and a
// release does nothing.
struct Backend {
    std::function<cv::Mat(int32_t)> get_detect_mat;
    std::function<void(int32_t)> remove_detect_mat;
};
// Installs a store (an empty Backend goes back to none). Not to be called while an analysis runs.
void SetBackend(Backend backend);

}  // namespace analysis_images
