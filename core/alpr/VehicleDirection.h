// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Whether a vehicle drove in or out, from the plate positions of its track copy, and the small
// geometry operations of plate recognition.
#pragma once

#include <cstdint>
#include <string>

#include "alpr/AnalyticsResultData.h"

// Camera-position code to view angle in degrees: 157 is straight ahead, 1 and below 54.65,
// 320 and above -55.
double convert_cam_pos_to_ang(int16_t camPos);

// (x2, y2) turned about (x1, y1) by angleInDegrees, as (x, y) in index and y.
SortAnalyticsResultData move_point_to_angle(int32_t x2, int32_t y2, int32_t x1, int32_t y1, double angleInDegrees);

// The y of (x2, y2) turned about (x1, y1) by angleInDegrees.
int16_t get_y_after_angle(int32_t x2, int32_t y2, int32_t x1, int32_t y1, double angleInDegrees);

// The coordinate of (x, y) along the direction angle (radians).
int16_t get_y_after_rotate(int32_t x, int32_t y, double angle);

float calc_distance(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Undirected angle of the move from (x1, y1) to (x2, y2), 0 to 180 degrees.
float calculate_angle(int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// The direction of a track copy: true = in. Adds to *numOfMove and sets *standStillConf (the
// caller passes both as 0); writes the ny of the readings it uses. Logs its decision.
bool calc_vehicle_direction(AnalyticsResultData* resultData, float* standStillConf, int16_t* numOfMove);

// The same decision with the country mode given and the log entry returned instead of written
// (empty when the decision wrote none).
bool calc_vehicle_direction(AnalyticsResultData& resultData, float& standStillConf, int16_t& numOfMove,
                            bool isVietnamCountryCode, std::string& logEntry);
