// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The advanced plate detector: a module of its own that the core loads at run time from the base
// folder, when the marker files say that it is there, and that finds plate boxes for the slots
// whose texts come from the outside recognition service.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/DetectPlateResult.h"
#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/Console.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

// Loads a plate detector at run time and calls it through a function pointer to turn one image
// into plate boxes. init_advanced_image_processing picks the GPU or CPU build by marker files,
// opens the module, hands it the model, and then publishes detectPlateEntry and isAdvancedReady
// before it switches on the slots that want the detector. Until the entry is set,
// advanced_detect_plate returns no readings. AdvancedBuild holds the paths and log texts in which
// the two builds differ, so that both go through the same loading steps.
struct AdvancedBuild {
    const char* folder;
    const char* module;
    const char* model;
    const char* loadFailLog;
    const char* initLog;
};

constexpr AdvancedBuild kGpuBuild{"img_processing_gpu", "libZelmor.Image.Processing.Advanced.GPU.so",
                                  "models/jp_plate_yolov7_lite_640.onnx",
                                  "init_advanced_image_processing gpu fail: load module gpu fail",
                                  "init_advanced_image_processing gpu = "};
constexpr AdvancedBuild kCpuBuild{"img_processing_cpu", "libZelmor.Image.Processing.Advanced.CPU.so",
                                  "models/jp_plate_yolov7_lite.onnx",
                                  "init_advanced_image_processing fail: load module fail",
                                  "init_advanced_image_processing = "};

// A loaded module stays in the process until it ends, also after a failure: one per path.
platform::DynamicLibrary& ModuleAt(const std::string& path) {
    // The lock covers the lookup, not the use of the module. The returned reference stays valid
    // afterwards because entries are never erased and the map holds pointers to the modules.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<platform::DynamicLibrary>> modules;
    std::lock_guard<std::mutex> g(lock);
    auto& m = modules[path];
    if (!m) m = std::make_unique<platform::DynamicLibrary>();
    return *m;
}

bool Exists(const fs::path& p) {
    // With an error code the check does not throw: a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    return fs::exists(p, ec);
}

using InitializeFunction = int32_t (*)(const char*);

}  // namespace

bool ALPRCore::init_advanced_image_processing() {
    // The flag is tested here and set further down, not in one step, so calls must not overlap;
    // set_cam_data ensures this with isAdvancedInitializing. Once a try has been made, its outcome
    // is returned without loading again.
    if (isAdvancedInitTried.load()) return isAdvancedReady.load();
    if (isWaitingAdvancedDownload.load()) return false;
    const fs::path base = fs::absolute(fs::path(baseDirectory));
    const bool gpu = !isAdvancedGpuFailed.load() && Exists(base / "img_processing_gpu" / "gpu.txt");
    // The marker in the CPU folder is required even when the GPU build is chosen. The waiting flag
    // makes later calls return early, so the download event is not raised for each binding.
    if (!Exists(base / "img_processing_cpu" / "v3.txt")) {
        isWaitingAdvancedDownload.store(true);
        RaiseClientEvent(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB, {}, {}, 0, 0);
        return false;
    }
    // Set before the loading starts, so a module that is refused or lacks a function is not tried
    // again at each binding; only a GPU build whose initialization fails takes this back.
    isAdvancedInitTried.store(true);
    const AdvancedBuild& build = gpu ? kGpuBuild : kCpuBuild;
    const std::string path = (base / build.folder / build.module).lexically_normal().string();
    console::ConsoleLine("dll path " + path);

    // Native code is loaded only from a file that no one but root or this user can have put or
    // changed there.
    platform::DynamicLibrary& module = ModuleAt(path);
    std::string reason;
    // A module opened by an earlier try at the same path is used again as it is.
    if (!module.is_open()) {
        if (!platform::IsTrustedModuleFile(path, reason) || !module.open(path)) {
            ZLOG(build.loadFailLog);
            // The loader's own error text is logged only when the file check left no reason.
            ZLOG("advanced module refused or not loadable: " + (reason.empty() ? module.last_error() : reason));
            return false;
        }
    }
    auto initialize = module.function<InitializeFunction>("initialize_detect_plate");
    if (!initialize) return false;
    const std::string model = (base / build.model).lexically_normal().string();
    const int32_t answer = initialize(model.c_str());
    ZLOG(build.initLog + std::to_string(answer));

    bool ready = false;
    if (answer == 1) {
        auto detect = module.function<DetectPlateFunction>("detect_plate");
        if (!detect) return false;
        // The release store pairs with the acquire load in advanced_detect_plate: a thread that
        // sees the pointer also sees the module's finished initialization.
        detectPlateEntry.store(detect, std::memory_order_release);
        ready = true;
    } else {
        if (gpu) {
            // The next binding tries the processor build; later starts of the application take
            // it at once.
            isAdvancedInitTried.store(false);
            std::error_code ec;
            // Failure to delete the marker is ignored; isAdvancedGpuFailed keeps the GPU build out
            // for the rest of this run in either case.
            fs::remove(base / "img_processing_gpu" / "gpu.txt", ec);
            RaiseClientEvent(RESTART_APP, ClientObject::Text("restart app because init advanced img processing gpu fail"),
                             {}, 0, 0);
            isAdvancedGpuFailed.store(true);
        }
        ZLOG("init_advanced_image_processing fail: " + std::to_string(answer));
    }
    // Must come before the loop. A set_cam_data call running meanwhile either reads true here, or
    // has stored its wishes under settingsLock before the loop gets that lock and finds them.
    isAdvancedReady.store(ready, std::memory_order_release);
    if (ready) {
        ZLOG("init_advanced_image_processing: success");
        for (auto& slotData : vaData) {
            if (!slotData) continue;
            // detect_local holds this lock for a whole batch, so the loop may wait here until the
            // slot's current batch is read.
            std::lock_guard<std::recursive_mutex> settings(slotData->settingsLock);
            if (slotData->enableAdvancedDetectPlate && slotData->useOtherServerVA)
                slotData->useAdvancedDetectPlate.store(true, std::memory_order_release);
        }
    }
    return ready;
}

PlateReadings ALPRCore::advanced_detect_plate(const cv::Mat& image, MatData* matData) {
    const DetectPlateFunction detect = detectPlateEntry.load(std::memory_order_acquire);
    if (!detect || image.empty()) return {};
    DetectPlateResult result;
    const bool timing = GlobalProvider::IsSimpleDetectDebug();
    const uint64_t start = timing ? platform::GetTickCount64() : 0;
    int32_t answer = 0;
    try {
        // The module takes the frame as the core's own image object; it does not change it.
        answer = detect(const_cast<cv::Mat*>(&image), &result);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        answer = 0;
    }
    if (timing) {
        RaiseClientEvent(LOG_D,
                         ClientObject::Text("advanced_detect_plate: " + std::to_string(result.count) + ",  " +
                                            std::to_string(answer) + ", detect time " +
                                            std::to_string(platform::GetTickCount64() - start) + "ms"),
                         {}, 0, 0);
    }
    PlateReadings readings;
    if (answer > 0 && result.count > 0) {
        // Boxes are measured in the image given to the detector, readings in the original frame
        // when there is one. An original of 1920x1080 and an image of 640x360 give r = 3, so a box
        // at x 100 is stored at x 300; without an original r stays 1.
        float r = 1.f;
        if (matData && matData->original && !matData->original->image.empty()) {
            const cv::Mat& full = matData->original->image;
            r = std::min(static_cast<float>(full.cols) / static_cast<float>(image.cols),
                         static_cast<float>(full.rows) / static_cast<float>(image.rows));
        }
        readings = PlateReadings::Make();
        // The module's count is not taken as it comes: it is held to the room in readings and to
        // the length of the result arrays.
        const int n = std::min<int>(result.count, std::min(PlateReadings::size(), DetectPlateResult::maxPlates));
        for (int i = 0; i < n; ++i) {
            AnalyzeResult& a = readings[i];
            // The module reports boxes and confidences but no text, so each reading gets the same
            // fixed text and an empty country code.
            std::snprintf(a.licensePlate, sizeof(a.licensePlate), "%s", "8888");
            a.countryCode[0] = 0;
            a.confidence = result.confidences[i];
            const int16_t* b = result.boxes[i];
            // The cast drops the fraction: 101 * 1.5 = 151.5 is stored as 151.
            a.x = static_cast<int16_t>(b[0] * r);
            a.y = static_cast<int16_t>(b[1] * r);
            a.width = static_cast<int16_t>(b[2] * r);
            a.height = static_cast<int16_t>(b[3] * r);
        }
    }
    // Comes after the copying, because the loop above still reads boxes and confidences from
    // result.
    result.release();
    return readings;
}
