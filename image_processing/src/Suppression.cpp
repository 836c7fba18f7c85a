/*
 * Greedy non-maximum suppression: candidate indices are sorted by score, and each is kept unless a
 * kept one with the same label covers it. Working on indices leaves the input in place, and
 * suppress_per_class then copies out the survivors in that order.
 */
#include "Suppression.h"

#include <algorithm>
#include <numeric>

namespace zelmor_image_processing {

namespace {

// Two 10x10 boxes shifted sideways by 5 share 50 of 150, giving 1/3. Two empty boxes give 0
// instead of dividing by zero.
float overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

}  // namespace

std::vector<std::size_t> surviving_candidates(const std::vector<Candidate>& candidates, float iou_threshold,
                                              std::size_t top_k) {
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].score > candidates[b].score; });
    std::vector<std::size_t> kept;
    for (std::size_t i : order) {
        // The limit counts all labels together; what remains scores no higher than what is kept.
        if (top_k != 0 && kept.size() == top_k) break;
        const Candidate& c = candidates[i];
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](std::size_t k) {
            return candidates[k].label == c.label && overlap(candidates[k].box, c.box) > iou_threshold;
        });
        if (!covered) kept.push_back(i);
    }
    return kept;
}

std::vector<Candidate> suppress_per_class(std::vector<Candidate> candidates, float iou_threshold, std::size_t top_k) {
    std::vector<Candidate> kept;
    for (std::size_t i : surviving_candidates(candidates, iou_threshold, top_k)) kept.push_back(candidates[i]);
    return kept;
}

}  // namespace zelmor_image_processing
