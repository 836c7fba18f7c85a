// Floor 3, analytics/ (includes platform, base, image_processing).
#include "analytics/ImageProcessing_API.h"

#include <cstdio>
#include <cstdlib>

#include "analytics/DetectResultCameraData.h"
#include "base/Console.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

// Loads the image-processing module at run time and passes calls on to it through two function
// pointers, initcam_proc and updatecam_proc. initialize sets both together once each export has
// been found, and a failure clears both, so until a load succeeds the wrappers answer -2. Loading,
// calls and the choice of the model folder share engine_lock. The one global object serves the
// whole program, and its destructor goes through release to end the camera threads.
ImageProcessing_API imgProcessingGlobal;
ImageProcessing_API* const imageProcessing = &imgProcessingGlobal;
extern "C" ImageProcessing_API* GetImageProcessingApiGlobalObject() { return &imgProcessingGlobal; }

namespace {

std::string with_slash(std::string folder) {
    // An empty name stays empty: set_model_folder relies on this, since an empty override means
    // the default folder, while "/" would name the root.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

ImageProcessing_API::ImageProcessing_API() = default;
// The records' threads are stopped and joined before the records go.
ImageProcessing_API::~ImageProcessing_API() { release(); }

bool ImageProcessing_API::initialize() { return initialize(platform::CoreLibraryFolder()); }

bool ImageProcessing_API::fail(const char* what, const std::string& path, const std::string& reason) {
    // The loader's reason usually starts with the path itself: it is said once.
    const std::string own = reason.rfind(path + ": ", 0) == 0 ? reason.substr(path.size() + 2) : reason;
    // Text beyond 255 characters is cut, still with its closing zero. With the path "/a/m.so" and
    // the reason "/a/m.so: not found", the text ends in "/a/m.so: not found" with the path given
    // once.
    std::snprintf(error_text.data(), error_text.size(), "%s: %s: %s", what, path.c_str(), own.c_str());
    console::ConsoleLine(error_text.data());
    // With both pointers cleared the wrappers answer -2, and the next initialize does not stop at
    // its already-loaded check.
    initcam_proc = nullptr;
    updatecam_proc = nullptr;
    return false;
}

bool ImageProcessing_API::initialize(const std::string& module_folder) {
    // The pause of a shut-down ends with the next start; a client's own pause stays.
    if (released.exchange(false)) set_is_pause(false);
    SmartLocker lock(engine_lock);
    // Once loaded, a further call succeeds without looking at module_folder, so another folder has
    // no effect then.
    if (initcam_proc && updatecam_proc) return true;

    // Class ids 0..7 of the detector to the labels shown on the live picture (4 and 6 have none).
    for (const char* label : {"person", "bicycle", "car", "motorbike", "bus", "truck"}) class_names.push_back(label);
    // The position is the detector's class id and the value an index into class_names: id 5 gives
    // 4, "bus", and id 7 gives 5, "truck"; -1 means no label.
    class_map = {0, 1, 2, 3, -1, 4, -1, 5};

    const std::string path = with_slash(module_folder) + (GlobalProvider::HasCudaInstalled.load()
                                                              ? zelmor_image_processing::kCudaModuleFileName
                                                              : zelmor_image_processing::kModuleFileName);
    module_handle.emplace();
    if (!module_handle->open(path)) return fail("could not load the dynamic library", path, module_handle->last_error());
    // initialize only shows that this is the right library; it is never called.
    if (!module_handle->symbol("initialize"))
        return fail("could not locate the function initialize", path, module_handle->last_error());
    auto initcam = module_handle->function<zelmor_image_processing::initcam_fn>("initcam");
    if (!initcam) return fail("could not locate the function initcam", path, module_handle->last_error());
    auto updatecam = module_handle->function<zelmor_image_processing::updatecam_fn>("updatecam");
    if (!updatecam) return fail("could not locate the function updatecam", path, module_handle->last_error());
    // Stored only after both were found, so a module that lacks updatecam never leaves initcam
    // usable alone.
    initcam_proc = initcam;
    updatecam_proc = updatecam;
    error_text[0] = '\0';
    return true;
}

int32_t ImageProcessing_API::initcam(int32_t cameraId, bool enable) {
    SmartLocker lock(engine_lock);
    return initcam_proc ? initcam_proc(cameraId, enable) : -2;
}

int32_t ImageProcessing_API::updatecam(int32_t cameraId, bool detectObjects, bool trackObjects, bool detectFaces,
                                       bool detectParking) {
    const std::string folder = model_folder();
    SmartLocker lock(engine_lock);
    if (!updatecam_proc) return -2;
    // The folder's text belongs to this call's local string, so the pointer is good only until the
    // module returns.
    return updatecam_proc(cameraId, detectObjects, trackObjects, detectFaces, detectParking, folder.c_str());
}

void* ImageProcessing_API::find_export(const char* name) {
    SmartLocker lock(engine_lock);
    // module_handle also holds a value after a failed attempt, so it is initcam_proc that tells
    // whether a module is in use.
    if (!initcam_proc || !module_handle) return nullptr;
    return module_handle->symbol(name);
}

std::string ImageProcessing_API::model_folder() const {
    SmartLocker lock(engine_lock);
    if (!model_folder_override.empty()) return model_folder_override;
    // A variable that is set but empty counts as not set. It is read on every call, so a change
    // reaches the next updatecam.
    if (const char* env = std::getenv("ZELMOR_MODEL_DIR"); env && *env) return with_slash(env);
    return platform::CoreLibraryFolder() + "models/";
}

void ImageProcessing_API::set_model_folder(const std::string& folder) {
    SmartLocker lock(engine_lock);
    model_folder_override = with_slash(folder);
}

std::string ImageProcessing_API::module_path() const {
    SmartLocker lock(engine_lock);
    return module_handle ? module_handle->path() : std::string();
}

std::string ImageProcessing_API::class_label(int classId) const {
    // Before the first initialize class_map holds zeros and class_names is empty, so ids 0..7 pass
    // this check and the size test below gives "".
    if (classId < 0 || classId >= int(class_map.size())) return {};
    const int16_t index = class_map[classId];
    return index >= 0 && std::size_t(index) < class_names.size() ? class_names[index] : std::string();
}

