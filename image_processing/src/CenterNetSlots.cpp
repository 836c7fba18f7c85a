/*
 * Runs a CenterNet model behind each of the module's two detector interfaces and turns its boxes
 * into the type that interface returns. Both slots take the same path: check the frame, run the
 * model, filter, convert.
 */
#include "CenterNetSlots.h"

namespace zelmor_image_processing {

std::vector<ObjectBox> CenterNetObjects::detect(const cv::Mat& frame, float threshold) {
    require_pixels(frame);
    std::vector<ObjectBox> boxes;
    for (const CenterNetBox& c : model_.detect(frame, threshold))
        if (c.score > threshold && c.coco_class >= 0) boxes.push_back(object_box(c.box, c.score, c.coco_class));
    return boxes;
}

std::vector<VehicleBox> CenterNetVehicles::detect(const cv::Mat& frame, float score_threshold, float,
                                                  unsigned top_k) {
    require_pixels(frame);
    // The model suppresses overlaps itself, best first.
    std::vector<VehicleBox> objects;
    for (const CenterNetBox& c : model_.detect(frame, score_threshold)) {
        // Boxes come best first, so stopping here keeps the top_k highest scores; 0 gives none.
        if (objects.size() == top_k) break;
        if (c.score >= score_threshold && c.coco_class >= 0)
            objects.push_back(vehicle_box(c.box, c.score, c.coco_class, frame.size()));
    }
    return objects;
}

}  // namespace zelmor_image_processing
