/*
 * Helpers that reject frames without pixels and turn a detector's float box into the module's two
 * box types.
 */
#include <algorithm>
#include <stdexcept>

#include "Backends.h"

namespace zelmor_image_processing {

void require_pixels(const cv::Mat& frame) {
    if (frame.empty() || frame.data == nullptr) throw std::runtime_error("Image is empty");
}

// Negative floats must not be converted to unsigned, hence the clamps. Moving x to 0 does not
// shorten the width: x -5 with width 20 becomes 0 and 20.
ObjectBox object_box(const cv::Rect2f& box, float score, int label) {
    ObjectBox b;
    b.x = static_cast<unsigned>(std::max(0.0f, box.x));
    b.y = static_cast<unsigned>(std::max(0.0f, box.y));
    b.w = static_cast<unsigned>(std::max(0.0f, box.width));
    b.h = static_cast<unsigned>(std::max(0.0f, box.height));
    b.prob = score;
    b.obj_id = static_cast<unsigned>(label);
    return b;
}

VehicleBox vehicle_box(const cv::Rect2f& box, float score, int label, cv::Size frame) {
    // Corners stop at the last pixel, 1919 for a width of 1920. The frame must be at least 1 x 1,
    // or the clamp bounds would be reversed.
    const float max_x = float(frame.width - 1), max_y = float(frame.height - 1);
    VehicleBox v;
    v.x1 = std::clamp(box.x, 0.0f, max_x);
    v.y1 = std::clamp(box.y, 0.0f, max_y);
    v.x2 = std::clamp(box.x + box.width, 0.0f, max_x);
    v.y2 = std::clamp(box.y + box.height, 0.0f, max_y);
    v.score = score;
    v.label = static_cast<unsigned>(label);
    v.flag = true;
    return v;
}

}  // namespace zelmor_image_processing
