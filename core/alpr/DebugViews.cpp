// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The debug views for tuning a site: the frame a camera's slot reads, the boxes found in it and
// the tracks, drawn on copies on the worker thread, and the counting events.
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/VehicleDirection.h"
#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/DebugWindows.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/MyCriticalSection.h"
#include "platform/Window.h"

namespace {

// Drawing is done on clones, so the frames that detection shares stay unmarked. The frame and
// result views go through ShowAtThird, which shrinks the picture by a fixed factor, while
// show_traces shrinks by the slot's rectangle size; both hand the picture to DebugWindows under a
// title with the camera id. The track view reads the slot's track arrays and the stored image of
// one id. show_debug_result also reports a count as a log event, even for a camera that has no
// debug window.
const cv::Scalar kTrackColours[6] = {{0, 255, 0}, {0, 0, 255}, {255, 0, 0}, {217, 23, 255}, {255, 255, 23}, {23, 248, 255}};

// Gives an empty Mat for an empty image or a size that rounds down to zero (3 columns * 0.3 is 0),
// because cv::resize throws on those. Callers test the result before showing it.
cv::Mat Scaled(const cv::Mat& image, int width, int height) {
    cv::Mat out;
    if (width <= 0 || height <= 0 || image.empty()) return out;
    cv::resize(image, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return out;
}

void ShowAtThird(const cv::Mat& image, int cameraId) {
    cv::Mat small = Scaled(image, static_cast<int>(image.cols * 0.3), static_cast<int>(image.rows * 0.3));
    if (!small.empty()) DebugWindows().show("cam " + std::to_string(cameraId), small, 5);
}

void Square(cv::Mat& img, cv::Point corner, int side, const cv::Scalar& colour, int thickness) {
    cv::rectangle(img, cv::Rect(corner.x, corner.y, side, side), colour, thickness);
}

}  // namespace

void ALPRCore::show_debug_frame(MatData* matData, ALPRCoreData* mData) {
    if (!matData || matData->image.empty()) return;
    // The masks go on before resize_mat because their rectangles are in pixels of the full crop.
    cv::Mat view = mData->maskRects.empty() ? matData->image.clone() : draw_mask(matData->image, mData);
    resize_mat(mData, view);
    ShowAtThird(view, mData->cameraId);
}

void ALPRCore::show_debug_result(const PlateReadings& results, ALPRCoreData* mData, MatData* newest) {
    if (!results) return;
    // newest may be null: the readings are then still counted and reported, but nothing is drawn.
    const bool windows = GlobalProvider::IsDebugCamera(mData->cameraId) && newest && !newest->image.empty();
    cv::Mat view;
    if (windows) view = newest->image.clone();
    const cv::Scalar colour = mData->useAdvancedDetectPlate.load() ? cv::Scalar(255, 255, 0) : cv::Scalar(255, 0, 0);
    int count = 0;
    for (const AnalyzeResult& r : results) {
        // Written as a negated test so that a NaN confidence is skipped as well.
        if (!(r.confidence > 0.4f)) continue;
        ++count;
        if (windows) cv::rectangle(view, cv::Rect(r.x, r.y, r.width, r.height), colour, 2);
    }
    if (windows) ShowAtThird(view, mData->cameraId);
    RaiseClientEvent(LOG_D, ClientObject::Text(std::to_string(mData->cameraId) + ": detect result " + std::to_string(count)),
                     {}, 0, 0);
}

void ALPRCore::show_traces(ALPRCoreData* mData, int32_t matIndex) {
    if (!GlobalProvider::IsDebugCamera(mData->cameraId)) return;
    cv::Mat view;
    {
        cv::Mat stored = get_detect_mat(matIndex);
        if (stored.empty()) return;
        view = stored.clone();
    }
    // The second bound keeps t inside kTrackColours should plateIndexSupport grow beyond six.
    for (int t = 0; t < COMMON_COST::plateIndexSupport && t < 6; ++t) {
        const int n = mData->plateResultCount[t];
        if (n <= 0) continue;
        const cv::Scalar& colour = kTrackColours[t];
        const AnalyzeResult* track = mData->plateResults[t];
        // The centre of the track's first reading is the pivot about which the later centres are
        // moved by cameraAngle.
        const int fx = track[0].x + track[0].width / 2, fy = track[0].y + track[0].height / 2;
        std::vector<cv::Point> kept;
        cv::Point previous;
        for (int i = 0; i < n; ++i) {
            const AnalyzeResult& r = track[i];
            int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
            if (mData->steep != 0) {
                // The red square marks the centre as read, so the shift made by steep on the next
                // line can be seen beside it.
                Square(view, {cx, cy}, 5, cv::Scalar(0, 0, 255), 5);
                // Takes the y of the centre after a rotation by steep and leaves cx as it was.
                // With steep 0.1 and a centre of (200, 100), cy becomes 99.5 + 19.97, cut to 119.
                cy = static_cast<int16_t>(std::cos(mData->steep) * cy + std::sin(mData->steep) * cx);
            }
            if (mData->cameraAngle != 0) {
                if (i == 0) {
                    kept.emplace_back(cx, cy);
                } else {
                    const SortAnalyticsResultData p = move_point_to_angle(cx, cy, fx, fy, mData->cameraAngle);
                    kept.emplace_back(p.index, p.y);
                }
            }
            const cv::Point here(cx, cy);
            // The first reading has no predecessor, so its line starts and ends at itself;
            // previous is still (0, 0) then and would draw a line from the image corner.
            cv::line(view, i == 0 ? here : previous, here, colour, 2);
            Square(view, here, 5, colour, 5);
            // An id other than -1 marks a reading that went to the outside service and was not
            // rejected.
            if (r.detectionIndex != -1) cv::rectangle(view, cv::Rect(cx - 10, cy - 10, 20, 20), colour, 2);
            cv::putText(view, std::to_string(t), here, cv::FONT_HERSHEY_SIMPLEX, 0.8, colour, 2);
            previous = here;
        }
        for (size_t k = 0; k < kept.size(); ++k) {
            Square(view, kept[k], 8, colour, 8);
            if (k > 0) cv::line(view, kept[k - 1], kept[k], cv::Scalar(50, 50, 150), 2);
        }
    }
    cv::Mat small = Scaled(view, static_cast<int>(mData->vaRectWidth * 0.4), static_cast<int>(mData->vaRectHeight * 0.4));
    if (!small.empty()) DebugWindows().show("traces " + std::to_string(mData->cameraId), small, 1);
}
