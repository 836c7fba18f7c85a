// Suppression of overlapping boxes, one class at a time.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace zelmor_image_processing {

struct Candidate {
    cv::Rect2f box;
    float score = 0;
    int label = 0;
};

// The candidates that survive, best score first (equal scores keep their input order): a box is
// dropped when it overlaps an earlier kept box of its class by more than iou_threshold (area of
// the intersection over the area of the union). At most top_k are kept (0: no limit).
// The same as the indices of the survivors in candidates, in that order.
std::vector<std::size_t> surviving_candidates(const std::vector<Candidate>& candidates, float iou_threshold,
                                              std::size_t top_k = 0);
std::vector<Candidate> suppress_per_class(std::vector<Candidate> candidates, float iou_threshold,
                                          std::size_t top_k = 0);

}  // namespace zelmor_image_processing
