// Floor 3, analytics/ (includes platform, base).
// The binding of the image-processing module, loaded at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/MyCriticalSection.h"

class VAShape;

class ImageProcessing_API {
public:
    ImageProcessing_API();
    ~ImageProcessing_API();

    // Loads the module next to the core library and checks its exports; false with
    // last_load_error() saying why.
    bool initialize();
    void release();
    void set_is_pause(bool isPause);
    void parking_lot_checkout_area(int cameraId, int64_t areaId);

    // Hand-offs from a live player: one BGR frame of the camera (true when boxes or shapes were
    // drawn into its pixels), and the camera's analytics shapes (true when frames are wanted).
    bool push_detect(cv::Mat mat, int camId);
    bool set_camera_area_info(std::shared_ptr<std::vector<std::shared_ptr<VAShape>>> vaShapes, int cameraId,
                              int camWidth, int camHeight, int8_t viewMode);
    void clear_camera_area_info(int cameraId);
    const std::string& last_load_error() const { return loadError; }

private:
    platform::DynamicLibrary module;
    std::string loadError;
    std::atomic<bool> isPause{false};
    MyCriticalSection engine_lock{4000};
};

extern ImageProcessing_API imgProcessingGlobal;
extern ImageProcessing_API* const imageProcessing;
extern "C" ImageProcessing_API* GetImageProcessingApiGlobalObject();
