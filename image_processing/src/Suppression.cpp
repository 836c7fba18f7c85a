#include "Suppression.h"

#include <algorithm>

namespace zelmor_image_processing {

namespace {

float overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

}  // namespace

std::vector<Candidate> suppress_per_class(std::vector<Candidate> candidates, float iou_threshold, std::size_t top_k) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        if (top_k != 0 && kept.size() == top_k) break;
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            return k.label == c.label && overlap(k.box, c.box) > iou_threshold;
        });
        if (!covered) kept.push_back(c);
    }
    return kept;
}

}  // namespace zelmor_image_processing
