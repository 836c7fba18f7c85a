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
    std::vector<ObjectBox> correct(std::vector<ObjectBox> boxes) override {
        ++calls;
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

// Hands out the detectors the test set up, or fails with the reason the test chose.
struct ScriptedFactory : IDetectorFactory {
    std::shared_ptr<ScriptedObjects> objects = std::make_shared<ScriptedObjects>();
    std::shared_ptr<ScriptedVehicles> vehicles = std::make_shared<ScriptedVehicles>();
    std::string object_failure, parking_failure;  // non-empty: the next make fails with it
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
    std::unique_ptr<IBoxTracker> make_tracker() override {
        auto t = std::make_unique<ScriptedTracker>();
        trackers.push_back(t.get());
        return t;
    }
};

}  // namespace ipt
