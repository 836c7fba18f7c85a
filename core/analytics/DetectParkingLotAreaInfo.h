// Floor 3, analytics/ (includes platform, base, image_processing).
// One parking slot of a camera: the parking polygon it follows, whether a vehicle stands in it and
// since when, and its waits and thresholds. Plain data with no locks: the camera's main_lock
// guards its slots.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

// The value of best_plate_confidence that asks the next pass for a new plate reading.
constexpr float reread_marker = 0.21239f;

constexpr int kParkingSlotCount = 10;

struct SlotBox {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct DetectParkingLotAreaInfo {
    int64_t area_id = 0;  // 0: a free slot
    bool slot_occupied = false;
    bool slot_configured = false;
    bool enter_notified = false;
    bool overlap_state = false;
    SlotBox last_vehicle_box;
    SlotBox plate_box;
    std::vector<cv::Point> polygon;
    int32_t polygon_size = 0;
    uint64_t leave_timer_start = 0, enter_timer_start = 0, overlap_timer_start = 0;  // 0: not running
    int32_t min_vehicle_width = 50, min_vehicle_height = 50;
    float min_plate_score = 0;
    uint64_t last_pass_tick = 0;
    float best_plate_confidence = 0;
    int64_t entry_time_ticks = 0;
    int32_t position_tolerance_px = 30;
    int32_t enter_seconds = 5, leave_seconds = 5, overlap_seconds = 5;
    // Counts the slot's bindings and releases, so that a pass that let go of main_lock can tell
    // whether the slot it left is still the one it finds.
    uint32_t binding_serial = 0;

    // Frees the slot: no area, no polygon, no vehicle.
    void reset1();
    void reset_status();
    void reset_last_obj_rect();
    // The vehicle has gone: no occupancy, waits or boxes, confidence 0. The entry time, the
    // overlap and entry flags, the polygon and the thresholds stay.
    void reset_for_car_leave();
    // Whether (x, y) lies inside the polygon (even-odd rule); w and h take no part.
    bool contains_plate(int32_t x, int32_t y, int32_t w, int32_t h) const;
};
