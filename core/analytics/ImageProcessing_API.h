// Floor 3, analytics/ (includes platform, base, image_processing).
// The binding of the image-processing module, loaded at run time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ImageProcessingModule.h"
#include "platform/DynamicLibrary.h"
#include "platform/MyCriticalSection.h"

class VAShape;
class DetectResultCameraData;

// What a camera's analytics show at one moment, for tests and tools (a copy; nothing is shared).
struct AnalyticsSnapshot {
    struct Area {
        int64_t id = 0;
        std::string name;
        int8_t shape_type = 0;
        bool enabled = false;
        int32_t crossing_count = 0;
        bool highlight = false;
        bool overlap_highlight = false;
    };
    struct Result {
        int x = 0, y = 0, width = 0, height = 0;
        int class_id = 0;
        float confidence = 0;
        int32_t track_id = 0;
        bool visible = true;
    };
    int32_t camera_index = -1;
    bool object_analytics = false, tracking = false, draw_shapes = false, face = false, parking = false;
    bool detection_running = false;
    int32_t face_period_ms = 0, parking_period_ms = 0, handover_interval_ms = 0;
    uint64_t detections = 0;  // detect calls completed since the record was made
    std::vector<Area> areas;
    std::vector<Result> results;
};

class ImageProcessing_API {
public:
    ImageProcessing_API();
    ~ImageProcessing_API();

    // Loads the module next to the core library (the GPU build's name when HasCudaInstalled is
    // set) and resolves initialize, initcam and updatecam. False with error_text saying which step
    // failed, the module's path and the loader's reason. A module once loaded is never unloaded;
    // a call after a failure tries again.
    bool initialize();
    // The same from another folder (ending with '/'), for tests.
    bool initialize(const std::string& module_folder);

    // Stops every camera's analytics threads, all at once, and waits for them (shut-down). The
    // analytics stay paused until the next initialize.
    void release();
    void set_is_pause(bool isPause);
    bool is_paused() const { return is_pause.load(); }
    // Makes the table of 100 camera records (once).
    void make_cam_datas();
    void parking_lot_checkout_area(int cameraId, int64_t areaId);

    // Hand-offs from a live player: one BGR frame of the camera (true when boxes or shapes were
    // drawn into its pixels), and the camera's analytics shapes (true when frames are wanted).
    bool push_detect(cv::Mat mat, int camId);
    bool set_camera_area_info(std::shared_ptr<std::vector<std::shared_ptr<VAShape>>> vaShapes, int cameraId,
                              int camWidth, int camHeight, int8_t viewMode);
    void clear_camera_area_info(int cameraId);

    // The module's initcam and updatecam, called under engine_lock (updatecam with the model
    // folder). -2 when the module is not loaded.
    int32_t initcam(int32_t cameraId, bool enable);
    int32_t updatecam(int32_t cameraId, bool detectObjects, bool trackObjects, bool detectFaces, bool detectParking);

    // An export of the loaded module by name (detect, detect_face, detect_parking_lot ...);
    // nullptr when the module is not loaded or has no such export.
    void* find_export(const char* name);
    template <class F>
    F find_function(const char* name) { return reinterpret_cast<F>(find_export(name)); }

    // The folder of the module's model files, ending with '/': set_model_folder's, else
    // $ZELMOR_MODEL_DIR, else "models/" next to the core library.
    std::string model_folder() const;
    void set_model_folder(const std::string& folder);  // "" goes back to the default

    std::string last_load_error() const { return error_text.data(); }
    std::string module_path() const;
    // The label shown for a detector class id, "" for a class without one.
    std::string class_label(int classId) const;

    // The camera's analytics as they stand; none for an id outside 0..99 or before the table.
    std::optional<AnalyticsSnapshot> snapshot(int cameraId);
    // The camera's record (made with the table on first use); nullptr outside 0..99. Tests and tools.
    DetectResultCameraData* camera_data(int cameraId);

    static void ConvertSystemStringToStdString(std::string& dst, const std::string& src) { dst = src; }

private:
    bool fail(const char* what, const std::string& path, const std::string& reason);

    friend class DetectResultCameraData;

    // Lock order: area_lock, engine_lock, a camera's main_lock.
    std::atomic<bool> is_pause{false};
    std::atomic<bool> released{false};  // is_pause was set by release
    std::unique_ptr<std::array<std::unique_ptr<DetectResultCameraData>, 100>> cam_datas;
    MyCriticalSection area_lock{4000};            // area configuration and the pause flags
    // Every initcam and updatecam call, thread starts, the loading, and the parking passes' plate
    // readings (the plate engine's parking processor serves all cameras).
    mutable MyCriticalSection engine_lock{4000};
    std::vector<std::string> class_names;
    std::array<char, 256> error_text{};
    std::array<int16_t, 8> class_map{};
    // Replaced on every attempt to load; the one replaced is not closed, so nothing is unloaded.
    std::optional<platform::DynamicLibrary> module_handle;
    zelmor_image_processing::initcam_fn initcam_proc = nullptr;
    zelmor_image_processing::updatecam_fn updatecam_proc = nullptr;
    std::string model_folder_override;
};

extern ImageProcessing_API imgProcessingGlobal;
extern ImageProcessing_API* const imageProcessing;
extern "C" ImageProcessing_API* GetImageProcessingApiGlobalObject();
