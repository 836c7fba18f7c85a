// The detectors and trackers behind the module's exports. The exports see only these interfaces,
// so tests drive them with scripted backends; the module itself makes the OpenCV ones from the
// model files (ModelFiles.h).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zelmor_image_processing {

// One object box as the detector gives it and the tracker returns it.
struct ObjectBox {
    unsigned x = 0, y = 0, w = 0, h = 0;  // pixels of the frame, origin at the top left
    float prob = 0;                       // 0 to 1
    unsigned obj_id = 0;                  // class index, in the module's class order (COCO)
    unsigned track_id = 0;                // 0 from the detector; the tracker's id after tracking
    unsigned frames_counter = 0;          // carried through the tracker unchanged
};

class IObjectDetector {
public:
    virtual ~IObjectDetector() = default;
    // Boxes whose score is above threshold. A frame without pixels raises
    // std::runtime_error("Image is empty").
    virtual std::vector<ObjectBox> detect(const cv::Mat& frame, float threshold) = 0;
};

class IBoxTracker {
public:
    virtual ~IBoxTracker() = default;
    // Takes one frame's boxes and returns the tracked boxes, each with its track id.
    std::vector<ObjectBox> correct(std::vector<ObjectBox> boxes) { return correct(std::move(boxes), kEverywhere); }
    // The same for boxes found in one part of the image only (view, in the tracker's coordinates):
    // a track without a box counts a miss only when its predicted centre lies in view, so the
    // calls for other parts of the image do not end it.
    virtual std::vector<ObjectBox> correct(std::vector<ObjectBox> boxes, const cv::Rect& view) = 0;

    static constexpr int kFar = 1 << 29;
    static inline const cv::Rect kEverywhere{-kFar, -kFar, 2 * kFar, 2 * kFar};
};

// One vehicle-detector object, corners in frame pixels.
struct VehicleBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
    unsigned label = 0;  // COCO class: 2 car, 5 bus, 7 truck
    bool flag = false;   // the object is valid
};

class IVehicleDetector {
public:
    virtual ~IVehicleDetector() = default;
    // Objects scoring at least score_threshold, overlaps of one class above iou_threshold
    // suppressed, best first, at most top_k.
    virtual std::vector<VehicleBox> detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                           unsigned top_k) = 0;
};

// One face as the face detector gives it: corners and landmarks in pixels of the image passed in,
// clamped to it.
struct FaceBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
    bool flag = false;  // the face is valid
    cv::Point2f landmarks[5];  // eyes, nose, then the mouth (corners, or its centre twice)
};

class IFaceDetector {
public:
    virtual ~IFaceDetector() = default;
    // Faces scoring at least score_threshold, overlaps above iou_threshold suppressed, best first,
    // at most top_k. A frame without pixels raises std::runtime_error("Image is empty").
    virtual std::vector<FaceBox> detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                        unsigned top_k) = 0;
};

// Makes a camera's detectors from the model folder (ending with '/'). A model that cannot be made
// raises a std::exception saying why; "model path " lines for the files it opens go to diag.
class IDetectorFactory {
public:
    virtual ~IDetectorFactory() = default;
    virtual std::shared_ptr<IObjectDetector> make_object_detector(const std::string& model_folder,
                                                                  std::ostream& diag) = 0;
    virtual std::shared_ptr<IVehicleDetector> make_parking_detector(const std::string& model_folder,
                                                                    std::ostream& diag) = 0;
    virtual std::shared_ptr<IFaceDetector> make_face_detector(const std::string& model_folder, std::ostream& diag) = 0;
    // A tracker as every camera record gets two of.
    virtual std::unique_ptr<IBoxTracker> make_tracker() = 0;
};

// Throws std::runtime_error("Image is empty") for a frame without pixels.
void require_pixels(const cv::Mat& frame);

// A detector's box in frame pixels as an object box: x and y clamped at 0, all four truncated.
ObjectBox object_box(const cv::Rect2f& box, float score, int label);
// The same as a vehicle object, its corners clamped to the frame.
VehicleBox vehicle_box(const cv::Rect2f& box, float score, int label, cv::Size frame);

}  // namespace zelmor_image_processing
