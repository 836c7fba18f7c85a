// Floor 3, analytics/ (includes platform, base, image_processing).
#include "analytics/ImageProcessingAreaInfo.h"

#include <cmath>

#include "analytics/VASetting.h"

namespace {

// Rounds towards zero: 33.3 % of 1080 is 359.64 and gives 359. The result has to fit 16 bits.
int16_t PercentOf(double percent, int size) { return static_cast<int16_t>(percent * size / 100.0); }

// 100 % gives the width or height itself, one past the last pixel.
cv::Point PixelOf(const VAShapePoint& p, int width, int height) {
    return {static_cast<int32_t>(p.XPercent * width / 100.0), static_cast<int32_t>(p.YPercent * height / 100.0)};
}

bool StrictlyInside(int px, int py, const YoloDetectResult& r) {
    return px > r.x && px < r.x + r.width && py > r.y && py < r.y + r.height;
}

// r2 covered by r1 up to m pixels on every side.
bool Covers(const YoloDetectResult& r1, const YoloDetectResult& r2, int m) {
    // With r1 from x 10 to 110 and r2 from 5 to 60, the left side fails at m = 0 (10 > 5) and
    // passes at m = 8 (10 <= 13).
    return r1.x <= r2.x + m && r1.x + r1.width >= r2.x + r2.width - m && r1.y <= r2.y + m &&
           r1.y + r1.height >= r2.y + r2.height - m;
}

// A person's point a fifth of its height below its centre lies strictly inside the other box.
bool PersonIn(const YoloDetectResult& person, const YoloDetectResult& other) {
    const int px = person.x + person.width / 2;
    // A person at y 100 with height 200 gives 100 + 100 + 40 = 240.
    const int py = static_cast<int>(person.y + person.height / 2 + 0.2 * person.height);
    return StrictlyInside(px, py, other);
}

}  // namespace

// Counts the edges that a ray from the point towards larger x meets; an odd count means inside.
// For the square 0,0 10,0 10,10 0,10 and the point 5,5, the left edge fails (5 > 0) and the right
// one toggles (5 <= 10), so the point is inside.
bool PolygonContains(const cv::Point* p, int count, const cv::Point& pred, int32_t xx, int32_t yy) {
    bool inside = false;
    for (int i = 0; i < count; ++i) {
        const cv::Point& a = p[i];
        const cv::Point& b = i == 0 ? pred : p[i - 1];
        // The first test makes a.y and b.y differ, so the division cannot be by zero. Using >= at
        // both ends counts a corner shared by two edges consistently.
        if ((a.y >= yy) != (b.y >= yy) && xx <= (yy - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
}

// area_index, crossing_count and the highlight flags are not touched, so filling the same area
// again keeps its count.
void ImageProcessingAreaInfo::fill(const VAShape& s, int width, int height) {
    area_id = s.Id;
    shape_type = static_cast<int8_t>(s.ShapeType);
    area_name = s.Name;
    area_enabled = s.ActiveArea && s.Behaviors && !s.Behaviors->empty();
    scan_time_ms = s.ScanTime;
    ignore_time_ms = s.IgnoreTime;
    area_x = PercentOf(s.XPercent, width);
    area_y = PercentOf(s.YPercent, height);
    area_width = PercentOf(s.WidthPercent, width);
    area_height = PercentOf(s.HeightPercent, height);
    area_right = static_cast<int16_t>(area_x + area_width);
    area_bottom = static_cast<int16_t>(area_y + area_height);
    min_obj_width = PercentOf(s.MinObjWidth, width);
    max_obj_width = PercentOf(s.MaxObjWidth, width);
    min_obj_height = PercentOf(s.MinObjHeight, height);
    max_obj_height = PercentOf(s.MaxObjHeight, height);
    min_ratio = s.MinRadio;
    max_ratio = s.MaxRatio;
    min_score = s.AccuracyPercent / 100.0f;
    // No list at all admits every class; an empty list admits none.
    class_enabled.fill(!s.Objects);
    if (s.Objects)
        for (int32_t id : *s.Objects)
            if (id >= 0 && id < int(class_enabled.size())) class_enabled[id] = true;
    behaviour_enabled.fill(false);
    if (s.Behaviors)
        for (BEHAVIOR_ENUM b : *s.Behaviors)
            if (int(b) >= 0 && int(b) < int(behaviour_enabled.size())) behaviour_enabled[int(b)] = true;
    const bool polygon = s.ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON;
    const bool line = s.ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE;
    display_in_camera = (polygon || line) && s.DisplayInCamera;
    points.clear();
    top_point_index = 0;
    if (polygon && s.Points) {
        // A null point becomes 0,0 instead of being skipped, so the corners keep their positions.
        for (const auto& p : *s.Points) points.push_back(p ? PixelOf(*p, width, height) : cv::Point());
        // The topmost corner carries the name when drawn; on equal y the earlier one stays.
        for (size_t i = 1; i < points.size(); ++i)
            if (points[i].y < points[top_point_index].y) top_point_index = static_cast<int16_t>(i);
    } else if (line && s.P1 && s.P2 && s.Arrow1 && s.Arrow2) {
        // The order matters: the zones use the first two points, and the drawing takes 2 and 3 for
        // the arrow.
        for (const auto& p : {s.P1, s.P2, s.Arrow1, s.Arrow2}) points.push_back(PixelOf(*p, width, height));
        top_point_index = 2;
        // The enter zone lies left of P1 -> P2, the leave zone right. For P1 100,500 and P2
        // 500,500 in a 1920 x 1080 frame, the enter side reaches y -100, clamped to 0, and the
        // leave side 1100, clamped to 1080. Swapping P1 and P2 reverses the counted direction.
        const auto [f0, f1] = get_parallel_line(points[0], points[1], -600);
        const auto [g0, g1] = get_parallel_line(points[0], points[1], 600);
        // The far points go in reverse order so that the outline does not cross itself.
        enter_zone = {points[0], points[1], f1, f0, points[0]};
        leave_zone = {points[0], points[1], g1, g0, points[0]};
        normalize_points(enter_zone.data(), 5, width, height);
        normalize_points(leave_zone.data(), 5, width, height);
    }
    point_count = static_cast<int16_t>(points.size());
}

bool ImageProcessingAreaInfo::is_line() const { return shape_type == int8_t(VA_SHAPE_TYPE_ENUM::CROSS_LINE); }

bool ImageProcessingAreaInfo::passes_filters(const YoloDetectResult& r) const {
    if (r.class_id < 0 || r.class_id >= int(class_enabled.size()) || !class_enabled[r.class_id]) return false;
    // Both limits are inclusive, and a maximum of 0 rejects any box with a positive width.
    if (r.width < min_obj_width || r.width > max_obj_width) return false;
    if (r.height < min_obj_height || r.height > max_obj_height) return false;
    if (r.confidence < min_score) return false;
    const double ratio = static_cast<double>(r.width) / r.height;  // 0 / 0 is not a number and passes
    // Written as negations so that a ratio that is not a number passes; a positive width over
    // height 0 is infinite and fails a finite max_ratio.
    return !(ratio < min_ratio) && !(ratio > max_ratio);
}

bool ImageProcessingAreaInfo::contains(const YoloDetectResult& r) const {
    if (!area_enabled || is_line() || !passes_filters(r)) return false;
    const int cx = r.centre_x(), cy = r.centre_y();
    if (shape_type == int8_t(VA_SHAPE_TYPE_ENUM::POLYGON)) return point_count >= 2 && contains_polygon(cx, cy);
    // Any type other than polygon or line is tested as a rectangle, edges included.
    return area_x <= cx && cx <= area_right && area_y <= cy && cy <= area_bottom;
}

bool ImageProcessingAreaInfo::is_cross_line(const YoloDetectResult& r) const {
    return area_enabled && is_line() && passes_filters(r);
}

bool ImageProcessingAreaInfo::contains_polygon(int32_t xx, int32_t yy) const {
    if (points.empty()) return false;
    // Passing the last corner as pred closes the outline for the test, though it is drawn open.
    return PolygonContains(points.data(), point_count, points[point_count - 1], xx, yy);
}

bool ImageProcessingAreaInfo::contains_enter_crossline(const YoloDetectResult& r) const {
    // The fifth point repeats the first, so the edge from pred has no length and never toggles.
    // Filters are not tested here; track has done that through is_cross_line.
    return PolygonContains(enter_zone.data(), 5, enter_zone[4], r.centre_x(), r.centre_y());
}

bool ImageProcessingAreaInfo::contains_leave_crossline(const YoloDetectResult& r) const {
    return PolygonContains(leave_zone.data(), 5, leave_zone[4], r.centre_x(), r.centre_y());
}

void ImageProcessingAreaInfo::normalize_points(cv::Point* points, int num, int maxWidth, int maxHeight) {
    for (int i = 0; i < num; ++i) {
        points[i].x = std::min(std::max(points[i].x, 0), maxWidth);
        points[i].y = std::min(std::max(points[i].y, 0), maxHeight);
    }
}

std::pair<cv::Point, cv::Point> ImageProcessingAreaInfo::get_parallel_line(cv::Point p1, cv::Point p2,
                                                                           int offsetPixels) {
    const double dx = p2.x - p1.x, dy = p2.y - p1.y;
    const double length = std::hypot(dx, dy);
    // Avoids dividing by zero; both zones then shrink to a single point and contain nothing.
    if (length == 0) return {p1, p2};
    // (-dy, dx) points to the right of p1 -> p2 on a picture whose y axis points down.
    const double nx = -dy / length * offsetPixels, ny = dx / length * offsetPixels;
    // From 0,0 to 300,400 the length is 500, so an offset of 600 shifts by -480,360.
    const cv::Point shift(static_cast<int>(std::lround(nx)), static_cast<int>(std::lround(ny)));
    return {p1 + shift, p2 + shift};
}

bool ImageProcessingAreaInfo::contains_rect(YoloDetectResult r1, YoloDetectResult r2) {
    if (r1.class_id == r2.class_id) return false;
    if (Covers(r1, r2, 0) || Covers(r2, r1, 0)) return true;
    // The margin comes from the inner box's width for the vertical sides too: width 40 allows 6
    // pixels, width 6 allows none.
    if (Covers(r1, r2, r2.width * 15 / 100)) return true;
    if (Covers(r2, r1, r1.width * 15 / 100)) return true;
    if (r1.class_id == 0 && r2.class_id != 0) return PersonIn(r1, r2);
    if (r2.class_id == 0 && r1.class_id != 0) return PersonIn(r2, r1);
    return false;
}
