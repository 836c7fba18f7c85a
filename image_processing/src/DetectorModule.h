// The module's state and the logic of its six exports, apart from the C entry points (Exports.cpp)
// so that tests can run it with scripted backends.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "Backends.h"

namespace zelmor_image_processing {

// One camera's detectors and trackers. A detector is shared-owned: an export copies the pointer
// under camera_states_lock and runs on its copy, so a load or an unload by updatecam or initcam
// never pulls a detector away from a detection in progress.
struct CameraDetectorState {
    std::shared_ptr<IObjectDetector> object_detector;
    bool detector_loaded = false;
    bool tracking_on = false;  // last track_objects of updatecam
    std::unique_ptr<IBoxTracker> object_tracker;
    std::unique_ptr<IBoxTracker> face_tracker;
    std::shared_ptr<IFaceDetector> face_detector;
    bool face_loaded = false;
    std::shared_ptr<IVehicleDetector> parking_detector;
    bool parking_loaded = false;
};

class DetectorModule {
public:
    // diag receives the diagnostic lines (the module's own instance: standard error).
    DetectorModule(std::unique_ptr<IDetectorFactory> factory, std::ostream& diag);

    int32_t initcam(int32_t cam, bool enable) noexcept;
    int32_t updatecam(int32_t cam, bool detect_objects, bool track_objects, bool detect_faces, bool detect_parking,
                      const char* model_folder) noexcept;
    int32_t detect(cv::Mat& frame, int32_t cam, int32_t** records);
    int32_t detect_face(cv::Mat& frame, int32_t cam, int32_t min_width, int32_t min_height, bool tracking,
                        char** face_images, char** face_texts, int32_t* track_ids);
    int32_t detect_parking_lot(cv::Mat& frame, int32_t cam, int32_t** records);

    // For tests: whether the camera's models are loaded (makes the record like any export).
    bool object_detector_loaded(int32_t cam);
    bool parking_detector_loaded(int32_t cam);
    bool face_detector_loaded(int32_t cam);
    // For tests: the serial number of the next accepted face.
    void set_face_serial(int32_t serial) { face_serial_counter = serial; }

private:
    class LineStream;
    // Called with camera_states_lock held: the camera's record, made on first use.
    CameraDetectorState& get_camera_state(int32_t cam);
    void print_line(const std::string& line);
    // The serial of an accepted face; advances the counter.
    int32_t take_face_serial();

    std::unique_ptr<IDetectorFactory> factory_;
    std::ostream& diag_;
    std::mutex diag_lock_;
    // Entries are never erased, so a record keeps its address while other cameras are added.
    std::map<int32_t, CameraDetectorState> camera_states;
    std::recursive_mutex camera_states_lock;  // the map and every model load and unload
    std::atomic<int32_t> face_serial_counter{0};  // numbers accepted faces across all cameras
};

}  // namespace zelmor_image_processing
