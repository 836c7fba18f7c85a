// Floor 3, analytics/ (includes platform, base).
#include "analytics/ImageProcessing_API.h"

#include "base/GlobalProvider.h"
#include "platform/Platform.h"

ImageProcessing_API imgProcessingGlobal;
ImageProcessing_API* const imageProcessing = &imgProcessingGlobal;
extern "C" ImageProcessing_API* GetImageProcessingApiGlobalObject() { return &imgProcessingGlobal; }

ImageProcessing_API::ImageProcessing_API() = default;
ImageProcessing_API::~ImageProcessing_API() = default;

bool ImageProcessing_API::initialize() {
    SmartLocker l(engine_lock);
    if (module.is_open()) return true;
    const char* name = GlobalProvider::HasCudaInstalled.load() ? "libZelmor.Image.Processing.Cuda.so"
                                                                : "libZelmor.Image.Processing.so";
    std::string path = platform::CoreLibraryFolder() + name;
    if (!module.open(path)) {
        loadError = module.last_error();
        return false;
    }
    if (!module.symbol("initialize")) {
        loadError = std::string("export initialize missing in ") + path;
        module.close();
        return false;
    }
    loadError.clear();
    return true;
}

void ImageProcessing_API::release() {}

void ImageProcessing_API::set_is_pause(bool p) { isPause.store(p); }

void ImageProcessing_API::parking_lot_checkout_area(int, int64_t) {}
