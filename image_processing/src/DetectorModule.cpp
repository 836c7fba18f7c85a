/*
 * Keeps detectors and trackers per camera and runs them on frames, writing the results into
 * buffers the caller provides. updatecam loads models through the factory, and initcam can unload
 * the object detector. The three detection methods look up the camera's record, run its detector
 * and return the number of results written, or 0 while that detector is not loaded. The records
 * are shared by all threads under camera_states_lock, which the detection methods hold for the
 * lookup but not during inference.
 */
#include "DetectorModule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <sstream>

#include "FaceCrops.h"
#include "ImageProcessingModule.h"
#include "base/Base64.h"

#include <opencv2/imgcodecs.hpp>

namespace zelmor_image_processing {

namespace {

// Releases the export's frame copy on every way out, exceptions included.
struct FrameRelease {
    // A reference, so the caller's own cv::Mat is released. The guard is declared first in each
    // detection method and so is destroyed last, after the local view of the pixels is gone.
    cv::Mat& frame;
    ~FrameRelease() { frame.release(); }
};

constexpr float kObjectThreshold = 0.3f;
constexpr float kParkingScore = 0.5f;
constexpr float kParkingOverlap = 0.45f;
constexpr unsigned kParkingTopK = 100;
constexpr int kParkingMinSide = 50;
constexpr float kFaceScore = 0.6f;
constexpr float kFaceOverlap = 0.45f;
constexpr unsigned kFaceTopK = 400;
constexpr float kFaceBoxProbability = 0.97f;
constexpr uint32_t kClassIdStride = 100000000u;  // a track id carries its class in its hundred-millions

bool is_vehicle_label(unsigned label) { return label == 2 || label == 5 || label == 7; }

}  // namespace

// An output stream whose every line becomes one print_line, as soon as it ends.
class DetectorModule::LineStream : private std::streambuf, public std::ostream {
public:
    explicit LineStream(DetectorModule& m) : std::ostream(static_cast<std::streambuf*>(this)), m_(m) {}
    // Sends out a last line that had no newline. In updatecam the stream lives inside the try
    // block, so this text is printed before the error line of a failed load.
    ~LineStream() override {
        if (!line_.empty()) m_.print_line(line_);
    }

private:
    int overflow(int c) override {  // no buffer: called for every character
        if (c == std::char_traits<char>::eof()) return 0;
        if (c == '\n') {
            m_.print_line(line_);
            line_.clear();
        } else {
            line_ += static_cast<char>(c);
        }
        return c;
    }
    DetectorModule& m_;
    std::string line_;
};

DetectorModule::DetectorModule(std::unique_ptr<IDetectorFactory> factory, std::ostream& diag)
    : factory_(std::move(factory)), diag_(diag) {}

// The trackers are made before the record enters the map: if the factory throws, no half-made
// record stays behind and the next call tries again.
CameraDetectorState& DetectorModule::get_camera_state(int32_t cam) {
    auto it = camera_states.find(cam);
    if (it != camera_states.end()) return it->second;
    CameraDetectorState fresh;
    fresh.object_tracker = factory_->make_tracker();
    fresh.face_tracker = factory_->make_tracker();
    return camera_states.emplace(cam, std::move(fresh)).first->second;
}

// Takes diag_lock_ and no other lock, so it may be called with camera_states_lock held, as
// LineStream does during model loads.
void DetectorModule::print_line(const std::string& line) {
    // One write per line, so that lines of cameras on other threads never interleave within it.
    std::lock_guard<std::mutex> guard(diag_lock_);
    diag_ << line << '\n' << std::flush;
}

int32_t DetectorModule::initcam(int32_t cam, bool enable) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
        CameraDetectorState& state = get_camera_state(cam);
        // Only the object detector is dropped; the face and parking detectors, the trackers and
        // tracking_on stay. With enable true the call just makes sure the record exists, and
        // loading is left to updatecam.
        if (!enable && state.detector_loaded) {
            state.object_detector.reset();
            state.detector_loaded = false;
        }
        return 1;
    } catch (const std::exception& e) {
        print_line(std::string("error vector ") + e.what());
    } catch (...) {
        print_line("error vector unknown error");
    }
    return 0;
}

int32_t DetectorModule::updatecam(int32_t cam, bool detect_objects, bool track_objects, bool detect_faces,
                                  bool detect_parking, const char* model_folder) noexcept {
    try {
        // Held for the whole call, model loads included.
        std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
        CameraDetectorState& state = get_camera_state(cam);
        // Stored ahead of the folder check and the loads, so the new setting holds even when the
        // call then fails with -1.
        state.tracking_on = track_objects;
        // True only when a requested model is absent, so a call that just switches tracking, or
        // asks again for loaded models, may pass a null or empty folder.
        const bool wants_model = (detect_objects && !state.object_detector) || (detect_faces && !state.face_loaded) ||
                                 (detect_parking && !state.parking_loaded);
        // Model files are looked up in the given folder only, never in the current one.
        if (wants_model && (model_folder == nullptr || *model_folder == '\0'))
            throw std::runtime_error("no model folder given");
        const std::string folder = model_folder ? model_folder : "";
        LineStream paths(*this);  // "model path " lines go out as the factory writes them
        if (detect_objects && !state.object_detector) {
            // The flag is set after the factory returns. If it throws, the flag stays false and a
            // later call tries again, while models loaded earlier in the same call are kept.
            state.object_detector = factory_->make_object_detector(folder, paths);
            state.detector_loaded = true;
        }
        if (detect_faces && !state.face_loaded) {
            state.face_detector = factory_->make_face_detector(folder, paths);
            state.face_loaded = true;
        }
        if (detect_parking && !state.parking_loaded) {
            state.parking_detector = factory_->make_parking_detector(folder, paths);
            state.parking_loaded = true;
        }
        return 1;
    } catch (const std::exception& e) {
        print_line(std::string("error updatecam ") + e.what());
    } catch (...) {
        print_line("error updatecam unknown error");
    }
    return -1;
}

int32_t DetectorModule::detect(cv::Mat& frame, int32_t cam, int32_t** records) {
    FrameRelease release{frame};
    std::shared_ptr<IObjectDetector> detector;
    bool tracking = false;
    IBoxTracker* tracker = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
        CameraDetectorState& state = get_camera_state(cam);
        detector = state.object_detector;
        tracking = state.tracking_on;
        tracker = state.object_tracker.get();  // lives as long as the record
    }
    if (!detector) return 0;

    const cv::Mat view = frame;  // a header copy: the pixels are not copied
    std::vector<ObjectBox> boxes = detector->detect(view, kObjectThreshold);
    if (tracking && tracker) {
        for (const ObjectBox& b : boxes) {
            std::ostringstream line;
            line << "detect object cpu " << b.track_id << ',' << b.frames_counter << ',' << b.prob << ',' << b.obj_id
                 << ',' << b.x << ',' << b.y << ',' << b.w << ',' << b.h;
            print_line(line.str());
        }
        boxes = tracker->correct(boxes);
        // Class 2 with track id 17 becomes 200000017, and class 7 with the same id 700000017.
        for (ObjectBox& b : boxes) b.track_id = b.track_id + b.obj_id * kClassIdStride;  // unsigned: wraps like the id
    }

    // Tested after the tracker has run, so a call without buffers still feeds it this frame.
    if (records == nullptr) return 0;
    int32_t written = 0;
    for (const ObjectBox& b : boxes) {
        // A null entry ends the caller's table early. The count is tested first, so the entry at
        // kMaxObjectRecords is not read.
        if (written == kMaxObjectRecords || records[written] == nullptr) break;
        int32_t* block = records[written];
        block[0] = static_cast<int32_t>(b.x);
        block[1] = static_cast<int32_t>(b.y);
        block[2] = static_cast<int32_t>(b.w);
        block[3] = static_cast<int32_t>(b.h);
        // Thousandths, with the rest cut off: 0.8756 is written as 875.
        block[4] = static_cast<int32_t>(b.prob * 1000.0f);
        block[5] = static_cast<int32_t>(b.obj_id);
        block[6] = tracking ? static_cast<int32_t>(b.track_id) : 0;
        ++written;
    }
    return written;
}

// Two threads cannot take the same step of the counter: a failed exchange reloads serial with the
// value now stored, and next_face_serial is worked out again from that. The value replaced is the
// one returned, so after set_face_serial(5) the next face gets 5.
int32_t DetectorModule::take_face_serial() {
    int32_t serial = face_serial_counter.load();
    while (!face_serial_counter.compare_exchange_weak(serial, next_face_serial(serial))) {
    }
    return serial;
}

// Works in two passes: each accepted face becomes a box for the tracker plus a record with its
// crop and landmarks, then the boxes that come back are matched to their records, encoded and
// copied out. A face that cannot be written uses up no slot, so the filled slots run on from 0
// without gaps.
int32_t DetectorModule::detect_face(cv::Mat& frame, int32_t cam, int32_t min_width, int32_t min_height, bool tracking,
                                    char** face_images, char** face_texts, int32_t* track_ids) {
    FrameRelease release{frame};
    std::shared_ptr<IFaceDetector> detector;
    IBoxTracker* tracker = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
        CameraDetectorState& state = get_camera_state(cam);
        detector = state.face_detector;
        tracker = state.face_tracker.get();  // lives as long as the record
    }
    if (!detector) return 0;

    const cv::Mat view = frame;  // a header copy: the pixels are not copied
    const std::vector<FaceBox> faces = detector->detect(view, kFaceScore, kFaceOverlap, kFaceTopK);
    if (faces.empty()) return 0;
    const unsigned cols = static_cast<unsigned>(view.cols), rows = static_cast<unsigned>(view.rows);

    std::vector<ObjectBox> boxes;
    std::vector<FaceCropRecord> records;
    for (const FaceBox& face : faces) {
        const std::optional<CropBox> crop = face_crop(face, cols, rows, min_width, min_height);
        if (!crop) continue;
        FaceCropRecord record;
        record.crop = *crop;
        record.serial = static_cast<unsigned>(take_face_serial());
        std::copy(std::begin(face.landmarks), std::end(face.landmarks), std::begin(record.landmarks));
        ObjectBox box;
        box.x = crop->x;
        box.y = crop->y;
        box.w = crop->width;
        box.h = crop->height;
        box.prob = kFaceBoxProbability;
        // The serial travels through the tracker in frames_counter. Boxes may come back without a
        // face of this call, so the second loop finds the record by this number and not by
        // position.
        box.frames_counter = record.serial;
        boxes.push_back(box);
        records.push_back(record);
    }

    if (tracking && tracker) {
        // One tracker serves every face rectangle of the camera, each passed as a view of the
        // frame: it tracks in frame coordinates, so faces at the same place of two rectangles stay
        // apart and one face seen through two overlapping rectangles stays one.
        cv::Size whole;
        cv::Point offset;
        view.locateROI(whole, offset);
        for (ObjectBox& b : boxes) {
            // For a view that starts at (200, 100) in the whole frame, a box at (50, 30) goes to
            // the tracker as (250, 130); the loop after it subtracts the offset again.
            b.x += static_cast<unsigned>(offset.x);
            b.y += static_cast<unsigned>(offset.y);
        }
        boxes = tracker->correct(boxes, cv::Rect(offset, view.size()));
        for (ObjectBox& b : boxes) {
            // Unsigned values would wrap below zero, so a box the tracker puts left of the view is
            // set to 0: 190 with offset 200 gives 0.
            b.x = b.x > unsigned(offset.x) ? b.x - unsigned(offset.x) : 0u;
            b.y = b.y > unsigned(offset.y) ? b.y - unsigned(offset.y) : 0u;
        }
    }

    if (face_images == nullptr || face_texts == nullptr || track_ids == nullptr) return 0;
    int32_t written = 0;
    for (const ObjectBox& b : boxes) {
        if (written == kMaxFaces || face_images[written] == nullptr || face_texts[written] == nullptr) break;
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const FaceCropRecord& r) { return r.serial == b.frames_counter; });
        if (record == records.end()) continue;  // a track of another call, or one whose face is gone
        // The pixels come from the crop found in this call; from the tracker's box only the serial
        // and the track id are used here.
        const CropBox& c = record->crop;
        if (!crop_writable(c, cols, rows)) continue;
        // A face whose outputs would not fit the caller's buffers is left out whole.
        const std::string text = landmark_text(*record);
        if (text.size() + 1 > std::size_t(kFaceTextBytes)) {
            print_line("detect_face: a landmark text of " + std::to_string(text.size() + 1) + " bytes does not fit " +
                       std::to_string(kFaceTextBytes) + ": face left out");
            continue;
        }
        std::vector<uchar> jpeg;
        try {
            const cv::Rect region(int(c.x), int(c.y), int(c.width), int(c.height));
            if (!cv::imencode(".jpg", view(region), jpeg, {cv::IMWRITE_JPEG_QUALITY, 100})) continue;
        } catch (const cv::Exception&) {
            continue;  // an image the encoder refuses
        }
        if (base64_length(jpeg.size()) + 1 > std::size_t(kFaceImageBytes)) {
            print_line("detect_face: a crop of " + std::to_string(base64_length(jpeg.size()) + 1) +
                       " bytes of text does not fit " + std::to_string(kFaceImageBytes) + ": face left out");
            continue;
        }
        const std::string image = base64_encode(jpeg.data(), static_cast<unsigned int>(jpeg.size()));
        // The checks that can drop the face all lie above this point, so a slot is either filled
        // in all three arrays or left for the next face.
        std::memcpy(face_images[written], image.c_str(), image.size() + 1);
        track_ids[written] = tracking ? static_cast<int32_t>(b.track_id) : 0;
        std::memcpy(face_texts[written], text.c_str(), text.size() + 1);
        ++written;
    }
    return written;
}

int32_t DetectorModule::detect_parking_lot(cv::Mat& frame, int32_t cam, int32_t** records) {
    FrameRelease release{frame};
    // Started before the lock is taken, so the printed time includes waiting for a model load on
    // any camera.
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<IVehicleDetector> detector;
    {
        std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
        detector = get_camera_state(cam).parking_detector;
    }
    if (!detector) return 0;

    const cv::Mat view = frame;
    const std::vector<VehicleBox> objects = detector->detect(view, kParkingScore, kParkingOverlap, kParkingTopK);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    print_line("Detect parking lot time " + std::to_string(ms.count()));

    if (records == nullptr) return 0;
    int32_t written = 0;
    for (const VehicleBox& o : objects) {
        if (written == kMaxParkingRecords || records[written] == nullptr) break;
        if (!o.flag) continue;
        // Sizes are cut to whole pixels before the test: 49.9 counts as 49 and is dropped, 50.2 as
        // 50 and is kept.
        const int width = static_cast<int>(o.x2 - o.x1);
        const int height = static_cast<int>(o.y2 - o.y1);
        if (width < kParkingMinSide || height < kParkingMinSide) continue;
        int32_t* block = records[written];
        block[0] = static_cast<int32_t>(o.x1);
        block[1] = static_cast<int32_t>(o.y1);
        block[2] = width;
        block[3] = height;
        block[4] = is_vehicle_label(o.label) ? 0 : 3;
        ++written;
    }
    return written;
}

bool DetectorModule::object_detector_loaded(int32_t cam) {
    std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
    return get_camera_state(cam).detector_loaded;
}

// Once true it stays true: initcam clears only the object detector's flag.
bool DetectorModule::face_detector_loaded(int32_t cam) {
    std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
    return get_camera_state(cam).face_loaded;
}

bool DetectorModule::parking_detector_loaded(int32_t cam) {
    std::lock_guard<std::recursive_mutex> lock(camera_states_lock);
    return get_camera_state(cam).parking_loaded;
}

}  // namespace zelmor_image_processing
