// The binding of the image-processing module, loaded at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/MyCriticalSection.h"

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
