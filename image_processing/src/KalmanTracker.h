// Gives object boxes track ids across frames, with one Kalman filter per track (constant velocity
// of the top-left corner, constant size).
//
// Each correct() call takes one frame's boxes:
//  - every track predicts its box for now (the clock gives the time step; by default each call is
//    one step, so the same frames give the same tracks however fast they come: `zelmor detect`
//    feeds a file's frames far faster than they were filmed, and a stall between two calls must
//    not throw every prediction off);
//  - boxes are matched greedily in input order, each to the nearest free track of the same class
//    whose predicted top-left corner lies within max(max_distance, the larger predicted side);
//  - a box without a track opens one; a track is output from its second match on, with the
//    measured box, probability, class and frames counter of that box;
//  - a track without a box is output at its prediction until max_misses misses in a row, then it
//    ends (expiry counts calls, not time, so slow detection does not end every track); with a
//    view, only a track whose predicted centre lies in it counts the miss;
//  - ids count from 1 per tracker and are never reused.
// The output keeps the order in which the tracks were opened.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "Backends.h"

namespace zelmor_image_processing {

class KalmanTracker : public IBoxTracker {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    // max_objects live tracks at most; max_misses calls without a box end a track; a prediction
    // beyond image_size ends it too.
    KalmanTracker(std::size_t max_objects, int max_misses, float max_distance, cv::Size image_size,
                  Clock clock = call_steps());

    using IBoxTracker::correct;
    std::vector<ObjectBox> correct(std::vector<ObjectBox> boxes, const cv::Rect& view) override;

    std::size_t live_tracks() const { return tracks_.size(); }
    // A clock that advances by one on each reading: the tracker reads it once per correct().
    static Clock call_steps();

private:
    struct Track {
        cv::KalmanFilter filter;
        cv::Rect2f predicted;
        ObjectBox last;  // the last matched box
        unsigned id = 0;  // 0 until first output
        int matches = 0;
        int misses = 0;
    };
    Track open_track(const ObjectBox& box) const;
    void predict(Track& t, double dt) const;

    std::size_t max_objects_;
    int max_misses_;
    float max_distance_;
    cv::Size image_size_;
    Clock clock_;
    std::vector<Track> tracks_;
    unsigned next_id_ = 1;
    double last_time_ = 0;
    bool has_time_ = false;
};

}  // namespace zelmor_image_processing
