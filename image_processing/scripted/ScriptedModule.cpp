// The scripted image-processing module. Built once complete and once without each export the
// core looks up (WITHOUT_INITIALIZE, WITHOUT_INITCAM, WITHOUT_UPDATECAM, WITHOUT_DETECT).
#include "ScriptedModule.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace zelmor_scripted_module;

#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

Control& control() {
    static Control* c = new Control;
    return *c;
}

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A new record of a call (the control's lock held).
Call& Record(Control& c, const char* name, int32_t cam) {
    Call& call = c.calls.emplace_back();
    call.name = name;
    call.cam = cam;
    call.at_ms = NowMs();
    return call;
}

}  // namespace

SCRIPTED_EXPORT Control* ScriptedModuleControl() { return &control(); }

#ifndef WITHOUT_INITIALIZE
SCRIPTED_EXPORT void initialize() {}
#endif

#ifndef WITHOUT_INITCAM
SCRIPTED_EXPORT int32_t initcam(int32_t cam, bool enable) {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.lock);
    Call& call = Record(c, "initcam", cam);
    call.enable = enable;
    call.in_flight = c.in_flight[cam];
    return c.initcam_answer;
}
#endif

#ifndef WITHOUT_UPDATECAM
SCRIPTED_EXPORT int32_t updatecam(int32_t cam, bool objects, bool tracking, bool faces, bool parking,
                                  const char* model_folder) {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.lock);
    Call& call = Record(c, "updatecam", cam);
    call.objects = objects;
    call.tracking = tracking;
    call.faces = faces;
    call.parking = parking;
    call.folder = model_folder ? model_folder : "(none)";
    return c.updatecam_answer;
}
#endif

#ifndef WITHOUT_DETECT
SCRIPTED_EXPORT int32_t detect(cv::Mat frame, int32_t cam, int32_t** records) {
    Control& c = control();
    std::vector<Box> boxes;
    int sleep_ms = 0;
    bool throws = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        Call& call = Record(c, "detect", cam);
        call.in_flight = ++c.in_flight[cam];
        call.width = frame.cols;
        call.height = frame.rows;
        auto& queue = c.script[cam];
        if (!queue.empty()) {
            boxes = queue.front();
            queue.pop_front();
        } else {
            boxes = c.steady[cam];
        }
        sleep_ms = c.detect_sleep_ms;
        throws = c.detect_throws;
    }
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    const int n = std::min<int>(static_cast<int>(boxes.size()), zelmor_image_processing::kMaxObjectRecords);
    for (int i = 0; i < n; ++i) *reinterpret_cast<Box*>(records[i]) = boxes[i];
    std::lock_guard<std::mutex> g(c.lock);
    --c.in_flight[cam];
    if (throws) throw std::runtime_error("scripted detection failure");
    return c.answer_count ? c.count : n;
}
#endif

SCRIPTED_EXPORT int32_t detect_face(cv::Mat, int32_t, int32_t, int32_t, bool, char**, char**, int32_t*) { return 0; }

SCRIPTED_EXPORT int32_t detect_parking_lot(cv::Mat, int32_t, int32_t**) { return 0; }
