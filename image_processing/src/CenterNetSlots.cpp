#include "CenterNetSlots.h"

#include <algorithm>

namespace zelmor_image_processing {

std::vector<ObjectBox> CenterNetObjects::detect(const cv::Mat& frame, float threshold) {
    require_pixels(frame);
    std::vector<ObjectBox> boxes;
    for (const CenterNetBox& c : model_.detect(frame, threshold)) {
        if (!(c.score > threshold) || c.coco_class < 0) continue;
        ObjectBox b;
        b.x = static_cast<unsigned>(std::max(0.0f, c.box.x));
        b.y = static_cast<unsigned>(std::max(0.0f, c.box.y));
        b.w = static_cast<unsigned>(std::max(0.0f, c.box.width));
        b.h = static_cast<unsigned>(std::max(0.0f, c.box.height));
        b.prob = c.score;
        b.obj_id = static_cast<unsigned>(c.coco_class);
        boxes.push_back(b);
    }
    return boxes;
}

std::vector<VehicleBox> CenterNetVehicles::detect(const cv::Mat& frame, float score_threshold, float,
                                                  unsigned top_k) {
    require_pixels(frame);
    // The model suppresses overlaps itself, best first.
    std::vector<VehicleBox> objects;
    const float max_x = float(frame.cols - 1), max_y = float(frame.rows - 1);
    for (const CenterNetBox& c : model_.detect(frame, score_threshold)) {
        if (objects.size() == top_k) break;
        if (!(c.score >= score_threshold) || c.coco_class < 0) continue;
        VehicleBox v;
        v.x1 = std::clamp(c.box.x, 0.0f, max_x);
        v.y1 = std::clamp(c.box.y, 0.0f, max_y);
        v.x2 = std::clamp(c.box.x + c.box.width, 0.0f, max_x);
        v.y2 = std::clamp(c.box.y + c.box.height, 0.0f, max_y);
        v.score = c.score;
        v.label = static_cast<unsigned>(c.coco_class);
        v.flag = true;
        objects.push_back(v);
    }
    return objects;
}

}  // namespace zelmor_image_processing
