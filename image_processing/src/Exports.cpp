// The module's six C entry points. Everything else in the library is hidden.
#include <iostream>
#include <type_traits>

#include "DetectorModule.h"
#include "ImageProcessingModule.h"
#include "ModelFiles.h"

using namespace zelmor_image_processing;

namespace {

// Made when the library is loaded and kept until the process ends.
DetectorModule& module() {
    static DetectorModule* instance = new DetectorModule(std::make_unique<ModelFileFactory>(), std::cerr);
    return *instance;
}

}  // namespace

#define ZELMOR_EXPORT extern "C" __attribute__((visibility("default")))

ZELMOR_EXPORT void initialize() {}

ZELMOR_EXPORT int32_t initcam(int32_t cam, bool enable) { return module().initcam(cam, enable); }

ZELMOR_EXPORT int32_t updatecam(int32_t cam, bool detect_objects, bool track_objects, bool detect_faces,
                                bool detect_parking, const char* model_folder) {
    return module().updatecam(cam, detect_objects, track_objects, detect_faces, detect_parking, model_folder);
}

ZELMOR_EXPORT int32_t detect(cv::Mat frame, int32_t cam, int32_t** records) {
    return module().detect(frame, cam, records);
}

ZELMOR_EXPORT int32_t detect_face(cv::Mat frame, int32_t cam, int32_t min_width, int32_t min_height, bool tracking,
                                  char** face_images, char** face_texts, int32_t* track_ids) {
    return module().detect_face(frame, cam, min_width, min_height, tracking, face_images, face_texts, track_ids);
}

ZELMOR_EXPORT int32_t detect_parking_lot(cv::Mat frame, int32_t cam, int32_t** records) {
    return module().detect_parking_lot(frame, cam, records);
}

// The entry points have the types the loader casts them to.
static_assert(std::is_same_v<decltype(&initialize), initialize_fn>);
static_assert(std::is_same_v<decltype(&initcam), initcam_fn>);
static_assert(std::is_same_v<decltype(&updatecam), updatecam_fn>);
static_assert(std::is_same_v<decltype(&detect), detect_fn>);
static_assert(std::is_same_v<decltype(&detect_face), detect_face_fn>);
static_assert(std::is_same_v<decltype(&detect_parking_lot), detect_parking_lot_fn>);
