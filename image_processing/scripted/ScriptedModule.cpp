// The scripted image-processing module. Built once complete and once without each export the
// core looks up (WITHOUT_INITIALIZE, WITHOUT_INITCAM, WITHOUT_UPDATECAM, WITHOUT_DETECT,
// WITHOUT_DETECT_FACE, WITHOUT_DETECT_PARKING_LOT).
#include "ScriptedModule.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace zelmor_scripted_module;

// C linkage keeps the names unmangled, so a lookup by name finds them; default visibility exports
// them even when the build hides symbols.
#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Created on first use and never deleted, so the pointer handed to a test stays valid until the
// library is unloaded, even during static destruction.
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
    // The reference holds only until the next call is appended to the vector, so callers fill in
    // the record before they release the lock.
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
    // Only detect raises this counter, so the value tells whether initcam arrived while a
    // detection of the camera was running. A camera not seen before reads as 0.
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
    // A std::string must not be built from a null pointer, so a missing folder is recorded as a
    // text of its own.
    call.folder = model_folder ? model_folder : "(none)";
    return c.updatecam_answer;
}
#endif

#ifndef WITHOUT_DETECT
// Works in three steps: record the call and copy its script under the lock, sleep and write the
// boxes without it, then take it again to count the call out. Each record pointer up to the number
// of boxes written must be valid.
SCRIPTED_EXPORT int32_t detect(cv::Mat frame, int32_t cam, int32_t** records) {
    Control& c = control();
    std::vector<Box> boxes;
    int sleep_ms = 0;
    bool throws = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        Call& call = Record(c, "detect", cam);
        // Raised before it is stored, so the call counts itself: a second call that overlaps the
        // first records 2.
        call.in_flight = ++c.in_flight[cam];
        call.width = frame.cols;
        call.height = frame.rows;
        auto& queue = c.script[cam];
        // With two scripted entries the first two calls use them up and the third gets the steady
        // list. An entry without boxes still uses up one call.
        if (!queue.empty()) {
            boxes = queue.front();
            queue.pop_front();
        } else {
            boxes = c.steady[cam];
        }
        sleep_ms = c.detect_sleep_ms;
        throws = c.detect_throws;
    }
    // Sleeping without the lock lets other calls begin and be recorded meanwhile, which is what
    // makes overlaps visible in in_flight.
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    const int n = std::min<int>(static_cast<int>(boxes.size()), zelmor_image_processing::kMaxObjectRecords);
    for (int i = 0; i < n; ++i) *reinterpret_cast<Box*>(records[i]) = boxes[i];
    std::lock_guard<std::mutex> g(c.lock);
    // Counted out before the throw, so a scripted failure does not leave the camera looking busy.
    --c.in_flight[cam];
    if (throws) throw std::runtime_error("scripted detection failure");
    return c.answer_count ? c.count : n;
}
#endif

#ifndef WITHOUT_DETECT_FACE
SCRIPTED_EXPORT int32_t detect_face(cv::Mat frame, int32_t cam, int32_t min_width, int32_t min_height, bool tracking,
                                    char** face_images, char** face_texts, int32_t* track_ids) {
    using zelmor_image_processing::kFaceImageBytes;
    using zelmor_image_processing::kFaceSlots;
    using zelmor_image_processing::kFaceTextBytes;
    Control& c = control();
    std::vector<Face> faces;
    int32_t answer = 0;
    {
        std::lock_guard<std::mutex> g(c.lock);
        Call& call = Record(c, "detect_face", cam);
        call.width = frame.cols;
        call.height = frame.rows;
        // -1 marks a frame without pixels, as a real byte is 0 to 255.
        call.first_pixel = frame.empty() ? -1 : frame.data[0];
        call.min_width = min_width;
        call.min_height = min_height;
        call.tracking = tracking;
        faces = c.faces;
        // The cap is the ten slots offered, one more than kMaxFaces, so a test can have ten faces
        // written. The answer is taken after the cap: twelve faces give 10 unless faces_count
        // replaces it.
        if (faces.size() > size_t(kFaceSlots)) faces.resize(kFaceSlots);
        answer = c.faces_answer_count ? c.faces_count : int32_t(faces.size());
    }
    // The call is already recorded, so a test can see that it began before letting it go on. The
    // lock is dropped between looks, or the test could not take it to clear face_hold. Faces set
    // during the wait do not reach this call, which has its copy.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (!c.face_hold) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t k = 0; k < faces.size(); ++k) {
        const Face& f = faces[k];
        const size_t image = std::min(f.image.size(), size_t(kFaceImageBytes - 1));
        // A text of 60 characters is cut to 47 plus the NUL, or fills all 48 bytes when terminate
        // is off. The image above keeps room for its NUL in either case.
        const size_t text = std::min(f.text.size(), size_t(kFaceTextBytes) - (f.terminate ? 1 : 0));
        std::copy_n(f.image.data(), image, face_images[k]);
        face_images[k][image] = '\0';
        std::copy_n(f.text.data(), text, face_texts[k]);
        if (f.terminate) face_texts[k][text] = '\0';
        track_ids[k] = f.track_id;
    }
    return answer;
}
#endif

#ifndef WITHOUT_DETECT_PARKING_LOT
// The lock is held to the end, so these calls run one after another, even for different cameras.
SCRIPTED_EXPORT int32_t detect_parking_lot(cv::Mat frame, int32_t cam, int32_t** records) {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.lock);
    Call& call = Record(c, "detect_parking_lot", cam);
    call.width = frame.cols;
    call.height = frame.rows;
    // Thrown after recording but before the script is touched: the call shows up in calls, and its
    // entry is left for the next one.
    if (c.parking_throws) throw std::runtime_error("scripted parking failure");
    std::vector<ParkedObject> objects;
    auto& queue = c.parking_script[cam];
    if (!queue.empty()) {
        objects = queue.front();
        queue.pop_front();
    } else {
        objects = c.parking_steady[cam];
    }
    const int n = std::min<int>(static_cast<int>(objects.size()), zelmor_image_processing::kMaxParkingRecords);
    for (int i = 0; i < n; ++i) {
        // Only the five fields the interface gives to the module are set; the plate fields keep
        // what the caller put there.
        auto* block = reinterpret_cast<zelmor_image_processing::ParkingLotResultRecord*>(records[i]);
        block->x = objects[i].x;
        block->y = objects[i].y;
        block->width = objects[i].width;
        block->height = objects[i].height;
        block->vehicle_status = objects[i].status;
    }
    return c.parking_answer_count ? c.parking_count : n;
}
#endif
