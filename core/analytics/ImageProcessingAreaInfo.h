// Floor 3, analytics/ (includes platform, base, image_processing).
// One analytics shape of a camera as the analytics work with it: the client's VAShape turned into
// frame pixels, with its object filters, its behaviours and, for a counting line, the zones on
// either side of the line. Pure geometry: no locks, no threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "analytics/ObjectTracks.h"

class VAShape;

struct ImageProcessingAreaInfo {
    int64_t area_id = 0;
    int8_t shape_type = 0;  // VA_SHAPE_TYPE_ENUM
    int8_t area_index = 0;  // position among the camera's used areas
    std::string area_name;
    bool area_enabled = false;  // active and with at least one behaviour
    int32_t scan_time_ms = 100;
    int32_t ignore_time_ms = 1000;
    int16_t area_x = 0, area_y = 0, area_width = 0, area_height = 0, area_right = 0, area_bottom = 0;
    int16_t min_obj_width = 0, max_obj_width = 0, min_obj_height = 0, max_obj_height = 0;
    float min_ratio = 0.05f, max_ratio = 20;
    float min_score = 0.4f;
    std::array<bool, 8> class_enabled{};
    std::array<bool, 7> behaviour_enabled{};
    bool display_in_camera = false;
    std::vector<cv::Point> points;  // POLYGON: its corners; CROSS_LINE: P1, P2, Arrow1, Arrow2
    int16_t top_point_index = 0;
    int16_t point_count = 0;
    std::array<cv::Point, 5> enter_zone{};  // CROSS_LINE: the closed outline of each side
    std::array<cv::Point, 5> leave_zone{};
    int32_t crossing_count = 0;
    bool area_highlight = false;
    bool area_overlap_highlight = false;

    // Fills the area from a shape for a frame of width x height pixels (the counting line's zones
    // too). The caller has checked that the shape has the geometry its type needs.
    void fill(const VAShape& shape, int width, int height);

    bool has_behaviour(int behaviour) const {
        return behaviour >= 0 && behaviour < int(behaviour_enabled.size()) && behaviour_enabled[behaviour];
    }
    bool is_line() const;
    // The object filters: class, size, confidence and width-to-height ratio.
    bool passes_filters(const YoloDetectResult& r) const;
    bool contains(const YoloDetectResult& r) const;
    bool is_cross_line(const YoloDetectResult& r) const;
    bool contains_polygon(int32_t xx, int32_t yy) const;
    bool contains_enter_crossline(const YoloDetectResult& r) const;
    bool contains_leave_crossline(const YoloDetectResult& r) const;

    static void normalize_points(cv::Point* points, int num, int maxWidth, int maxHeight);
    // P1 and P2 moved by |offsetPixels| along the unit normal of P1 -> P2; a negative offset goes to
    // the left of P1 -> P2 as seen in the picture (y pointing down), a positive one to the right.
    static std::pair<cv::Point, cv::Point> get_parallel_line(cv::Point p1, cv::Point p2, int offsetPixels);
    // The overlap rule of identity swaps: r2 within r1 or r1 within r2 (up to 15 % of the inner
    // box's width on every side), or a person whose lower centre lies strictly inside the other box.
    static bool contains_rect(YoloDetectResult r1, YoloDetectResult r2);
};

// The even-odd rule over a closed outline, in integer arithmetic; pred is the point taken as the
// one before points[0].
bool PolygonContains(const cv::Point* points, int count, const cv::Point& pred, int32_t xx, int32_t yy);
