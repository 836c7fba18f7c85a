// Scripted detectors, trackers and factory for the tests of the module's export logic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Backends.h"
#include "KalmanTracker.h"

namespace ipt {

using namespace zelmor_image_processing;

inline ObjectBox make_box(unsigned x, unsigned y, unsigned w, unsigned h, unsigned cls, float prob = 0.8f,
                          unsigned frames = 0) {
    ObjectBox o;
    o.x = x;
    o.y = y;
    o.w = w;
    o.h = h;
    o.obj_id = cls;
    o.prob = prob;
    o.frames_counter = frames;
    return o;
}

struct ScriptedObjects : IObjectDetector {
    std::vector<ObjectBox> boxes;
    std::function<void()> during;  // runs inside detect (a test's hook), may throw
    float last_threshold = -1;
    std::vector<ObjectBox> detect(const cv::Mat& frame, float threshold) override {
        last_threshold = threshold;
        if (during) during();
        require_pixels(frame);
        return boxes;
    }
};

struct ScriptedTracker : IBoxTracker {
    std::function<std::vector<ObjectBox>(std::vector<ObjectBox>)> answer;  // default: ids 1, 2, ...
    int calls = 0;
    cv::Rect last_view;
    using IBoxTracker::correct;
    std::vector<ObjectBox> correct(std::vector<ObjectBox> boxes, const cv::Rect& view) override {
        ++calls;
        last_view = view;
        if (answer) return answer(std::move(boxes));
        for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].track_id = unsigned(i + 1);
        return boxes;
    }
};

struct ScriptedVehicles : IVehicleDetector {
    std::vector<VehicleBox> objects;
    std::function<void()> during;
    float score = -1, iou = -1;
    unsigned top_k = 0;
    std::vector<VehicleBox> detect(const cv::Mat& frame, float s, float i, unsigned k) override {
        score = s;
        iou = i;
        top_k = k;
        if (during) during();
        require_pixels(frame);
        return objects;
    }
};

// A face with corners (x1, y1), (x2, y2) and landmarks at the given points (the rest at the
// face's centre).
inline FaceBox make_face(float x1, float y1, float x2, float y2, std::vector<cv::Point2f> marks = {}) {
    FaceBox f;
    f.x1 = x1;
    f.y1 = y1;
    f.x2 = x2;
    f.y2 = y2;
    f.score = 0.9f;
    f.flag = true;
    for (int i = 0; i < 5; ++i)
        f.landmarks[i] = i < int(marks.size()) ? marks[i] : cv::Point2f((x1 + x2) / 2, (y1 + y2) / 2);
    return f;
}

struct ScriptedFaces : IFaceDetector {
    std::vector<FaceBox> faces;  // or, when set, answer for the image given
    std::function<std::vector<FaceBox>(const cv::Mat&)> answer;
    std::atomic<float> score{-1}, iou{-1};  // cameras on several threads share this detector
    std::atomic<unsigned> top_k{0};
    std::vector<FaceBox> detect(const cv::Mat& frame, float s, float i, unsigned k) override {
        score = s;
        iou = i;
        top_k = k;
        require_pixels(frame);
        return answer ? answer(frame) : faces;
    }
};

// Hands out the detectors the test set up, or fails with the reason the test chose.
struct ScriptedFactory : IDetectorFactory {
    std::shared_ptr<ScriptedObjects> objects = std::make_shared<ScriptedObjects>();
    std::shared_ptr<ScriptedVehicles> vehicles = std::make_shared<ScriptedVehicles>();
    std::shared_ptr<ScriptedFaces> faces = std::make_shared<ScriptedFaces>();
    std::string object_failure, parking_failure;  // non-empty: the next make fails with it
    bool kalman_trackers = false;                 // records get the module's own trackers
    std::function<void()> while_loading;          // runs inside every make
    std::atomic<int> object_makes{0}, parking_makes{0};
    std::vector<ScriptedTracker*> trackers;       // owned by the module's records

    std::shared_ptr<IObjectDetector> make_object_detector(const std::string& folder, std::ostream& diag) override {
        ++object_makes;
        diag << "model path " << folder << "objects\n";
        if (while_loading) while_loading();
        if (!object_failure.empty()) throw std::runtime_error(object_failure);
        return objects;
    }
    std::shared_ptr<IVehicleDetector> make_parking_detector(const std::string& folder, std::ostream& diag) override {
        ++parking_makes;
        diag << "model path " << folder << "parking\n";
        if (while_loading) while_loading();
        if (!parking_failure.empty()) throw std::runtime_error(parking_failure);
        return vehicles;
    }
    std::shared_ptr<IFaceDetector> make_face_detector(const std::string& folder, std::ostream& diag) override {
        diag << "model path " << folder << "faces\n";
        return faces;
    }
    std::unique_ptr<IBoxTracker> make_tracker() override {
        if (kalman_trackers) return std::make_unique<KalmanTracker>(1000, 3, 40.0f, cv::Size(10000, 10000));
        auto t = std::make_unique<ScriptedTracker>();
        trackers.push_back(t.get());
        return t;
    }
};

}  // namespace ipt
