// Floor 3, analytics/ (includes platform, base, image_processing).
#include "analytics/DetectParkingLotAreaInfo.h"

#include "analytics/ImageProcessingAreaInfo.h"

// Raising binding_serial makes a pass that released main_lock drop its pending answer, even if the
// same area is bound here again.
void DetectParkingLotAreaInfo::reset1() {
    area_id = 0;
    slot_configured = false;
    polygon.clear();
    polygon.shrink_to_fit();
    polygon_size = 0;
    ++binding_serial;
    reset_for_car_leave();
}

void DetectParkingLotAreaInfo::reset_status() {
    slot_occupied = false;
    leave_timer_start = 0;
    enter_timer_start = 0;
}

// A width of 0 alone marks the box as absent; its other values stay behind.
void DetectParkingLotAreaInfo::reset_last_obj_rect() { last_vehicle_box.width = 0; }

void DetectParkingLotAreaInfo::reset_for_car_leave() {
    reset_status();
    overlap_timer_start = 0;
    last_vehicle_box.width = 0;
    plate_box.width = 0;
    best_plate_confidence = 0;
}

bool DetectParkingLotAreaInfo::contains_plate(int32_t x, int32_t y, int32_t, int32_t) const {
    // Keeps the index polygon_size - 1 within the vector; a slot without a polygon holds no plate.
    if (polygon_size <= 0 || int(polygon.size()) < polygon_size) return false;
    return PolygonContains(polygon.data(), polygon_size, polygon[polygon_size - 1], x, y);
}
