/*
 * Follows boxes from call to call and returns them with track ids, filling in predicted boxes for
 * tracks that briefly lack one. Each call to correct moves the tracks to the current time, matches
 * boxes to them, opens tracks for leftover boxes, then builds the output and drops expired tracks.
 * The filters, ids and last clock reading persist between calls, so frames must arrive in order.
 * One tracker should serve one image sequence.
 */
#include "KalmanTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelmor_image_processing {

namespace {

// State: x, y, w, h, vx, vy (pixels, pixels per second); measurement: x, y, w, h.
constexpr int kStates = 6;
constexpr int kMeasures = 4;

unsigned to_unsigned(float v) {
    // Negative or not-a-number predictions become 0 before they turn unsigned.
    if (!(v > 0)) return 0;
    // This is the largest float below 2^32; casting a larger one to a 32-bit unsigned would be
    // undefined.
    if (v >= 4294967040.0f) return 4294967040u;
    return static_cast<unsigned>(v);
}

}  // namespace

// The counter lives inside the returned function, so each clock counts by itself: 1, 2, 3, which
// makes the time step between calls 1.
KalmanTracker::Clock KalmanTracker::call_steps() {
    return [steps = 0.0]() mutable { return steps += 1.0; };
}

KalmanTracker::KalmanTracker(std::size_t max_objects, int max_misses, float max_distance, cv::Size image_size,
                             Clock clock)
    : max_objects_(max_objects), max_misses_(max_misses), max_distance_(max_distance), image_size_(image_size),
      clock_(std::move(clock)) {}

// Starts a filter at the box with zero speed. The track counts one match and has id 0, so correct
// does not output it until a second box confirms it.
KalmanTracker::Track KalmanTracker::open_track(const ObjectBox& box) const {
    Track t;
    t.filter.init(kStates, kMeasures, 0, CV_32F);
    // The identity keeps position and size constant; predict adds the two speed terms for each
    // time step.
    cv::setIdentity(t.filter.transitionMatrix);
    t.filter.measurementMatrix = cv::Mat::zeros(kMeasures, kStates, CV_32F);
    for (int i = 0; i < kMeasures; ++i) t.filter.measurementMatrix.at<float>(i, i) = 1.0f;
    t.filter.processNoiseCov = cv::Mat::zeros(kStates, kStates, CV_32F);
    const float q[kStates] = {1e-2f, 1e-2f, 5e-3f, 5e-3f, 1e-2f, 1e-2f};
    for (int i = 0; i < kStates; ++i) t.filter.processNoiseCov.at<float>(i, i) = q[i];
    cv::setIdentity(t.filter.measurementNoiseCov, cv::Scalar::all(1e-1));
    // Position and size are known from the first box; the speed is not.
    t.filter.errorCovPost = cv::Mat::zeros(kStates, kStates, CV_32F);
    // The huge variance of the speed lets the next matched box set it almost freely, instead of
    // holding it near the initial zero.
    const float p[kStates] = {1.0f, 1.0f, 1.0f, 1.0f, 1e4f, 1e4f};
    for (int i = 0; i < kStates; ++i) t.filter.errorCovPost.at<float>(i, i) = p[i];
    t.filter.statePost = (cv::Mat_<float>(kStates, 1) << float(box.x), float(box.y), float(box.w), float(box.h), 0.f, 0.f);
    t.predicted = cv::Rect2f(float(box.x), float(box.y), float(box.w), float(box.h));
    t.last = box;
    t.matches = 1;
    return t;
}

// Moves the corner by speed times dt and leaves the size alone: x 100 with speed 5 and dt 1
// predicts 105. OpenCV also takes the prediction over as the current state, so a track without
// boxes keeps moving on the next call.
void KalmanTracker::predict(Track& t, double dt) const {
    t.filter.transitionMatrix.at<float>(0, 4) = static_cast<float>(dt);
    t.filter.transitionMatrix.at<float>(1, 5) = static_cast<float>(dt);
    const cv::Mat s = t.filter.predict();
    t.predicted = cv::Rect2f(s.at<float>(0), s.at<float>(1), s.at<float>(2), s.at<float>(3));
}

std::vector<ObjectBox> KalmanTracker::correct(std::vector<ObjectBox> boxes, const cv::Rect& view) {
    const double now = clock_();
    // The first call has no earlier reading and uses 0. A clock that runs backwards also gives 0,
    // so tracks never move back in time.
    const double dt = has_time_ ? std::max(0.0, now - last_time_) : 0.0;
    last_time_ = now;
    has_time_ = true;

    for (Track& t : tracks_) predict(t, dt);
    // Must come before old_tracks is taken, as matched is indexed by track position. The negated
    // comparisons also remove tracks with a NaN position.
    std::erase_if(tracks_, [&](const Track& t) {
        return !(t.predicted.x <= image_size_.width) || !(t.predicted.y <= image_size_.height);
    });

    // Tracks opened below are appended after this count, so two boxes of one call can't be joined
    // into one track.
    const std::size_t old_tracks = tracks_.size();
    std::vector<char> matched(old_tracks, 0);
    for (const ObjectBox& box : boxes) {
        std::size_t best = old_tracks;
        float best_distance = std::numeric_limits<float>::max();
        for (std::size_t i = 0; i < old_tracks; ++i) {
            const Track& t = tracks_[i];
            if (matched[i] || t.last.obj_id != box.obj_id) continue;
            const float distance = std::hypot(t.predicted.x - float(box.x), t.predicted.y - float(box.y));
            // Large objects may jump further: a predicted 120 x 80 box with max_distance_ 40
            // reaches 120 pixels.
            const float reach = std::max(max_distance_, std::max(t.predicted.width, t.predicted.height));
            // The strict comparison gives a tie to the track opened earlier.
            if (distance <= reach && distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        if (best < old_tracks) {
            Track& t = tracks_[best];
            matched[best] = 1;
            const cv::Mat measure =
                (cv::Mat_<float>(kMeasures, 1) << float(box.x), float(box.y), float(box.w), float(box.h));
            t.filter.correct(measure);
            t.last = box;
            ++t.matches;
            t.misses = 0;
        } else if (tracks_.size() < max_objects_) {
            // With max_objects_ tracks alive, a leftover box opens nothing and is missing from the
            // output.
            tracks_.push_back(open_track(box));
        }
    }

    std::vector<ObjectBox> out;
    std::vector<Track> kept;
    kept.reserve(tracks_.size());
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        Track& t = tracks_[i];
        const bool seen = i >= old_tracks || matched[i];
        const cv::Point2f centre(t.predicted.x + t.predicted.width / 2, t.predicted.y + t.predicted.height / 2);
        const bool looked_at = cv::Rect2f(view).contains(centre);
        // The order of the conditions matters, because the miss is counted inside the test and
        // must be skipped for a seen or unviewed track. With max_misses_ 3, two misses are bridged
        // and the third drops the track.
        if (!seen && looked_at && ++t.misses >= max_misses_) continue;  // the track ends
        if (t.matches >= 2) {
            // The id is given at the first output, so a box that appears once uses up no number.
            if (t.id == 0) t.id = next_id_++;
            // For an unseen track only the rectangle is replaced by the prediction; the other
            // fields stay those of the last matched box.
            ObjectBox b = t.last;
            if (!seen) {
                b.x = to_unsigned(t.predicted.x);
                b.y = to_unsigned(t.predicted.y);
                b.w = to_unsigned(t.predicted.width);
                b.h = to_unsigned(t.predicted.height);
            }
            b.track_id = t.id;
            out.push_back(b);
        }
        kept.push_back(std::move(t));
    }
    tracks_ = std::move(kept);
    return out;
}

}  // namespace zelmor_image_processing
