// Floor 3, analytics/ (includes platform, base, image_processing).
// What a camera's analytics remembers of the objects it sees: one detection of a frame as the core
// keeps it (YoloDetectResult), the per-identity memory of the area rules (TrackResult) and which
// events already fired for an identity and an area (TriggerEventTrackInfo).
#pragma once

#include <array>
#include <cstdint>

// One byte of a track per area, by the area's position among the camera's used areas.
enum area_state : uint8_t {
    INSIDE = 0,        // the object's entry into the area was recorded
    LEFT = 1,          // it left the area after being inside
    ENTRY_SIDE = 99,   // its centre was seen in the counting line's entry zone
    CROSSED = 100,     // it crossed the counting line and was counted
    NO_STATE = 255,    // nothing recorded
};

// Areas at these positions have a state byte in every track; later ones take no part in the rules.
constexpr int kTrackedAreaSlots = 15;

struct TrackResult {
    int32_t track_id = 0;         // the identity the track stands for now
    int32_t second_track_id = 0;  // the other identity it took part in a swap with
    std::array<uint8_t, kTrackedAreaSlots> area_states = filled();
    int64_t last_event_area_id = -1;  // the area whose state this track changed last, -1 none
    int16_t own_hits = 0;             // detections under the track's own id
    int16_t other_hits = 0;           // detections under the other id after a swap
    int8_t track_class = 0;
    int8_t other_class = 0;
    bool identity_swapped = false;

    void reset() { *this = TrackResult{}; }

private:
    static std::array<uint8_t, kTrackedAreaSlots> filled() {
        std::array<uint8_t, kTrackedAreaSlots> a{};
        a.fill(NO_STATE);
        return a;
    }
};

struct TriggerEventTrackInfo {
    int32_t track_id = 0;
    int64_t area_id = 0;
    bool enter_fired = false;
    bool leave_fired = false;
    bool cross_fired = false;
};

// One detection of a frame. track_result is one of the camera's tracks, or nullptr for a result
// the module gave no identity (track id 0): such a result has no memory in the area rules.
struct YoloDetectResult {
    int16_t x = 0, y = 0, width = 0, height = 0;  // frame pixels
    int32_t class_id = 0;                          // 0..7
    float confidence = 0;                          // 0..1
    int32_t track_id = 0;                          // the identity shown and used by the area rules
    bool detection_visible = true;                 // false for a repeated identity in the same frame
    TrackResult* track_result = nullptr;

    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

constexpr int kTrackCount = 500;
constexpr int kTriggerCount = 300;
