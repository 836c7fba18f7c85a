// Floor 3, analytics/ (includes platform, base, image_processing).
// What a camera's analytics sees, drawn into the picture the player shows: a box with class and
// track number around every detected object, and the displayed polygons and counting lines in the
// colours of their state. Both run on the player's thread with main_lock held.
#include <algorithm>
#include <string>

#include <opencv2/imgproc.hpp>

#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "analytics/VASetting.h"
#include "base/Console.h"

namespace {

// Blue, green, red.
const cv::Scalar kBlue(255, 0, 0), kCyan(255, 255, 0), kLightGrey(200, 200, 200), kNearBlack(30, 30, 30);
const cv::Scalar kRed(0, 0, 255), kGreen(0, 255, 0), kYellow(0, 255, 255);
const cv::Scalar kPolygonOff(13, 90, 192), kLineOff(192, 90, 13);

constexpr int kClassIdStride = 100000000;  // the module's track id: class x this + the tracker's number

}  // namespace

bool DetectResultCameraData::draw_boxs(cv::Mat& mat) {
    bool drew = false;
    try {
        for (int i = 0; i < detection_count && i < int(detection_results.size()); ++i) {
            const YoloDetectResult& r = detection_results[i];
            const TrackResult* t = r.track_result;
            // A result without an identity is drawn with its own class and no number.
            const int c = t ? t->track_class : r.class_id;
            const std::string name = c >= 0 && c < 8 && api ? api->class_label(c) : std::string();
            if (name.empty() || !r.detection_visible) continue;
            cv::rectangle(mat, cv::Rect(r.x + r.width / 2 - 2, r.y + r.height / 2 - 2, 4, 4), kBlue, 2, cv::LINE_8);
            const bool entrySide = t && area_count > 0 && t->area_states[0] == ENTRY_SIDE;
            cv::rectangle(mat, cv::Rect(r.x, r.y, r.width, r.height), entrySide ? kCyan : kBlue, 1, cv::LINE_8);
            std::string label = name;
            if (t && t->track_id > 0) label += "(" + std::to_string(int64_t(t->track_id) - int64_t(c) * kClassIdStride) + ")";
            int baseline = 0;
            const int w = cv::getTextSize(label, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, 1, &baseline).width;
            cv::rectangle(mat, cv::Point(std::max(r.x - 1, 0), std::max(r.y - 24, 0)),
                          cv::Point(std::min(r.x + w, mat.cols - 1), std::min<int>(r.y, mat.rows - 1)), kLightGrey,
                          cv::FILLED, cv::LINE_8);
            cv::putText(mat, label, cv::Point(r.x, r.y - 6), cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, kNearBlack, 2, cv::LINE_8);
            drew = true;
        }
    } catch (...) {
        // This frame's drawing ends here; the frame is still shown.
        console::ConsoleLine("error vector ");
    }
    return drew;
}

bool DetectResultCameraData::draw_va_shapes(cv::Mat& mat) {
    bool drew = false;
    try {
        for (int i = 0; i < area_count && i < int(area_infos.size()); ++i) {
            ImageProcessingAreaInfo& a = area_infos[i];
            if (!a.display_in_camera) continue;
            const cv::Point nameAt = a.top_point_index >= 0 && a.top_point_index < a.point_count
                                         ? a.points[a.top_point_index]
                                         : cv::Point();
            if (a.shape_type == int8_t(VA_SHAPE_TYPE_ENUM::POLYGON) && a.point_count > 1) {
                const cv::Scalar colour = !a.area_enabled           ? kPolygonOff
                                          : a.area_overlap_highlight ? kYellow
                                          : a.area_highlight         ? kGreen
                                                                     : kRed;
                // An open outline: nothing joins the last point back to the first.
                for (int p = 0; p + 1 < a.point_count; ++p) cv::line(mat, a.points[p], a.points[p + 1], colour, 2, cv::LINE_8);
                cv::putText(mat, a.area_name, nameAt, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.1, kYellow, 2, cv::LINE_8);
                drew = true;
            } else if (a.is_line() && a.point_count == 4) {
                const bool flashed = a.area_highlight;
                a.area_highlight = false;  // a crossing shows on one drawn frame
                const cv::Scalar colour = !a.area_enabled ? kLineOff : flashed ? kYellow : kRed;
                cv::line(mat, a.points[0], a.points[1], colour, 2, cv::LINE_8);
                cv::arrowedLine(mat, a.points[2], a.points[3], colour, 2, cv::LINE_8, 0, 0.1);
                cv::putText(mat, a.area_name, nameAt, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.1, kYellow, 2, cv::LINE_8);
                cv::putText(mat, "Count: " + std::to_string(a.crossing_count), a.points[3], cv::FONT_HERSHEY_SIMPLEX, 1.1,
                            kCyan, 2, cv::LINE_8);
                drew = true;
            }
        }
    } catch (...) {
        console::ConsoleLine("error vector ");
    }
    return drew;
}
