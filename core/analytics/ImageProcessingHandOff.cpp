// Floor 3, analytics/ (includes platform, base, image_processing).
// Frames and shapes from the live players to the analytics of their cameras.
#include <exception>
#include <string>

#include "analytics/AnalyticsStore.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// Takes what a live player has for a camera, its frames and its analytics shapes, into that
// camera's record in a table of 100 addressed by camera id. Setting the shapes rebuilds the
// record's areas, works out from their behaviours which kinds of analytics are needed and passes
// those switches to the module through updatecam; the answer tells the player whether frames are
// wanted. Frames then go straight to the record, and are refused while paused or before the table
// exists. Setting and clearing shapes, pausing, stopping and snapshots run under area_lock, with a
// record's main_lock taken inside it around the areas.
bool InTable(int cameraId) { return cameraId >= 0 && cameraId < 100; }

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The geometry a shape of its type needs before it can be used; a counting line needs all four
// points (a line half drawn in the editor has not).
bool HasGeometry(const VAShape& s) {
    // A mask is never made into an area, so it is refused whatever it holds; types without a case
    // here need no points and pass.
    switch (s.ShapeType) {
    case VA_SHAPE_TYPE_ENUM::MASK: return false;
    case VA_SHAPE_TYPE_ENUM::POLYGON: return s.Points != nullptr;
    case VA_SHAPE_TYPE_ENUM::CROSS_LINE: return s.P1 && s.P2 && s.Arrow1 && s.Arrow2;
    default: return true;
    }
}

bool Has(const VAShape& s, BEHAVIOR_ENUM b) {
    if (!s.Behaviors) return false;
    for (BEHAVIOR_ENUM x : *s.Behaviors)
        if (x == b) return true;
    return false;
}

}  // namespace

void ImageProcessing_API::make_cam_datas() {
    // A table that stands is kept, so the records, their threads and the pointers given out by
    // camera_data survive repeated calls. No lock is taken here: the callers in this file already
    // hold area_lock.
    if (cam_datas) return;
    auto table = std::make_unique<std::array<std::unique_ptr<DetectResultCameraData>, 100>>();
    const int interval = GlobalProvider::HasCudaInstalled.load() ? 50 : 250;
    for (auto& record : *table) {
        record = std::make_unique<DetectResultCameraData>(this);
        record->handover_interval_ms = interval;
    }
    // The member is set only once all 100 records exist; if making one throws, cam_datas stays
    // null and the next call starts afresh.
    cam_datas = std::move(table);
}

DetectResultCameraData* ImageProcessing_API::camera_data(int cameraId) {
    if (!InTable(cameraId)) return nullptr;
    SmartLocker l(area_lock);
    make_cam_datas();
    return (*cam_datas)[cameraId].get();
}

bool ImageProcessing_API::push_detect(cv::Mat mat, int camId) {
    if (is_pause.load() || !InTable(camId) || !cam_datas) return false;
    // The Mat is passed by value, but that copies only its header: the pixels are shared, which is
    // how boxes drawn by the record show in the caller's picture.
    return (*cam_datas)[camId]->push_detect(mat);
}

bool ImageProcessing_API::set_camera_area_info(std::shared_ptr<std::vector<std::shared_ptr<VAShape>>> vaShapes,
                                               int cameraId, int camWidth, int camHeight, int8_t viewMode) {
    if (!InTable(cameraId)) return false;
    SmartLocker area(area_lock);
    bool wanted = false;
    try {
        make_cam_datas();
        DetectResultCameraData& cam = *(*cam_datas)[cameraId];
        cam.camera_index = cameraId;
        {
            SmartLocker main(cam.main_lock);
            // A track's state bytes go by an area's position and not by its id. The ids at the old
            // positions are therefore noted before the areas are cleared, so that
            // forget_changed_area_states can compare them with the new ones.
            std::array<int64_t, kTrackedAreaSlots> old_ids{};
            for (int i = 0; i < kTrackedAreaSlots && i < cam.area_count; ++i) old_ids[i] = cam.area_infos[i].area_id;
            cam.clear_areas();
            // These are upper limits that a shape's ScanTime can only lower: face shapes with 300
            // and 8000 give 300, while 8000 alone leaves 5000.
            cam.face_period_ms = 5000;
            cam.parking_period_ms = 5000;
            if (viewMode == 2) {
                cam.forget_changed_area_states(old_ids);
                return false;
            }
            // The throw ends in the handler below: it is logged and the answer is false, with the
            // areas already cleared. An empty list is no error and simply gives no areas.
            if (!vaShapes) throw std::invalid_argument("the camera has no shape list");
            // Room for every shape is made first, so that the reference taken at position n stays
            // valid; the list is cut to the areas really used afterwards. Five shapes of which two
            // are skipped leave three areas without gaps.
            cam.area_infos.resize(vaShapes->size());
            int n = 0;
            for (const auto& shapeRef : *vaShapes) {
                if (!shapeRef) continue;
                const VAShape& s = *shapeRef;
                // This comes before the checks below, so it also runs for shapes that are
                // inactive, incomplete or outside their active time.
                AnalyticsStore::DropRestartTimes(cameraId, std::to_string(s.Id));
                if (GlobalProvider::IsStopImageProcessing.load() || !s.ActiveArea || !HasGeometry(s)) continue;
                if (viewMode != 5 && !AnalyticsStore::InActiveTime(cameraId, s)) continue;
                ImageProcessingAreaInfo& a = cam.area_infos[n];
                a.fill(s, camWidth, camHeight);
                ConvertSystemStringToStdString(a.area_name, s.Name);
                // The index is an int8_t, so it stops at 127 instead of wrapping to a negative
                // number.
                a.area_index = static_cast<int8_t>(std::min(n, 127));
                const bool polygon = s.ShapeType == VA_SHAPE_TYPE_ENUM::POLYGON;
                const bool line = s.ShapeType == VA_SHAPE_TYPE_ENUM::CROSS_LINE;
                if (s.DisplayInCamera && (polygon || line)) cam.draw_shapes_enabled = true;
                if (s.Behaviors && !s.Behaviors->empty()) {
                    for (BEHAVIOR_ENUM b : *s.Behaviors) {
                        switch (b) {
                        case BEHAVIOR_ENUM::ENTER_AREA:
                        case BEHAVIOR_ENUM::LEAVE_AREA:
                        // Entering, leaving and standing in an area need an object's identity from
                        // frame to frame, so they switch on tracking and then fall through to
                        // object analytics. Passing and crowd need only the latter.
                        case BEHAVIOR_ENUM::STAND_IN_AREA: cam.tracking_enabled = true; [[fallthrough]];
                        case BEHAVIOR_ENUM::PASSING_AREA:
                        case BEHAVIOR_ENUM::CROWD: cam.object_analytics_enabled = true; break;
                        case BEHAVIOR_ENUM::FACE_DETECTOR:
                            cam.face_enabled = true;
                            if (s.ScanTime < cam.face_period_ms.load()) cam.face_period_ms = s.ScanTime;
                            break;
                        case BEHAVIOR_ENUM::PARKING_LOT:
                            cam.parking_enabled = true;
                            if (s.ScanTime < cam.parking_period_ms.load()) cam.parking_period_ms = s.ScanTime;
                            break;
                        default: break;
                        }
                    }
                }
                // A counting line needs identities whatever behaviours it has, even none.
                if (line) cam.tracking_enabled = true;
                // n is still the position of the area just filled, so this is true once per call,
                // at the sixteenth area, and the name logged is the first one left out.
                if (n == kTrackedAreaSlots)
                    ZLOG("Camera " + std::to_string(cameraId) + " has more than " + std::to_string(kTrackedAreaSlots) +
                         " areas: those from \"" + s.Name + "\" on take no part in the area rules");
                ++n;
            }
            cam.area_infos.resize(n);
            cam.area_count = static_cast<int16_t>(n);
            cam.forget_changed_area_states(old_ids);
            // View mode 5 wants frames even when no shape asks for analytics; the same mode
            // skipped the active-time check above.
            wanted = cam.object_analytics_enabled.load() || cam.face_enabled.load() || cam.parking_enabled.load() ||
                     viewMode == 5;
        }
        cam.update_detect_parking_lot();
        // main_lock was given up before this point because engine_lock comes earlier in the lock
        // order. model_folder and updatecam take engine_lock again on this thread, so the lock has
        // to stay re-entrant.
        SmartLocker engine(engine_lock);
        // The folder goes whole: a shortened one would name another folder.
        const std::string folder = model_folder();
        ZLOG(folder);
        const int32_t r = updatecam(cameraId, cam.object_analytics_enabled.load(), cam.tracking_enabled.load(),
                                    cam.face_enabled.load(), cam.parking_enabled.load());
        if (r == -1) ZLOG("Update image processing fail " + std::to_string(cameraId));
        else
            ZLOG("Update image processing success " + std::to_string(cameraId) + ", hasAreaEnable = " + TrueFalse(wanted) +
                 ", totalArea = " + std::to_string(cam.area_count));
        return wanted;
    } catch (const std::exception& e) {
        ZLOG(std::string(e.what()) + "\n");
    } catch (...) {
        ZLOG("Critical unknown exception");
    }
    return false;
}

void ImageProcessing_API::clear_camera_area_info(int cameraId) {
    SmartLocker area(area_lock);
    try {
        if (!cam_datas) return;
        if (InTable(cameraId)) {
            DetectResultCameraData& cam = *(*cam_datas)[cameraId];
            if (cam.camera_index.load() == cameraId && cam.area_count > 0) {
                // The threads read the areas under main_lock: they see none from here on.
                {
                    SmartLocker main(cam.main_lock);
                    cam.clear_areas();
                }
                cam.destroy(true);
            }
        }
        // Reached for cameras without areas and for ids outside the table as well; only a missing
        // table skips it. No shape id is given, unlike in set_camera_area_info, which names one
        // shape at a time.
        AnalyticsStore::DropRestartTimes(cameraId, std::nullopt);
        RaiseClientEvent(PARKING_LOT_LISTEN_CHECKOUT_CAMERA, {}, ClientObject::Box<int64_t>(0), cameraId, 3);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void ImageProcessing_API::set_is_pause(bool p) {
    // Set before waiting for area_lock, so push_detect refuses frames at once even while another
    // thread is setting up a camera.
    is_pause = p;
    SmartLocker area(area_lock);
    if (!cam_datas) return;
    for (auto& record : *cam_datas) record->camera_paused = p;
}

void ImageProcessing_API::release() {
    // The pause comes first so that no new frames are taken while the threads end. The released
    // flag tells the next initialize that this pause is its own to lift.
    is_pause = true;
    released = true;
    SmartLocker area(area_lock);
    if (!cam_datas) return;
    std::vector<DetectResultCameraData*> running;
    for (auto& record : *cam_datas)
        if (record->has_threads()) running.push_back(record.get());
    // All threads are asked to stop before the first is waited for, so the waits overlap: ten
    // cameras needing 200 ms each take about 200 ms, not two seconds. area_lock is held
    // throughout, so a camera thread must not need it in order to finish.
    for (auto* record : running) record->request_stop();
    for (auto* record : running) record->join_threads();
}

void ImageProcessing_API::parking_lot_checkout_area(int cameraId, int64_t areaId) {
    if (!InTable(cameraId) || !cam_datas) return;
    (*cam_datas)[cameraId]->update_parking_lot_checkout_area(areaId);
}

std::optional<AnalyticsSnapshot> ImageProcessing_API::snapshot(int cameraId) {
    if (!InTable(cameraId)) return std::nullopt;
    SmartLocker area(area_lock);
    if (!cam_datas) return std::nullopt;
    DetectResultCameraData& cam = *(*cam_datas)[cameraId];
    AnalyticsSnapshot s;
    // Both locks are held while copying, so the areas and switches cannot come from two different
    // set-ups.
    SmartLocker main(cam.main_lock);
    s.camera_index = cam.camera_index.load();
    s.object_analytics = cam.object_analytics_enabled.load();
    s.tracking = cam.tracking_enabled.load();
    s.draw_shapes = cam.draw_shapes_enabled.load();
    s.face = cam.face_enabled.load();
    s.parking = cam.parking_enabled.load();
    s.detection_running = cam.detection_thread_running.load();
    s.face_period_ms = cam.face_period_ms.load();
    s.parking_period_ms = cam.parking_period_ms.load();
    s.handover_interval_ms = cam.handover_interval_ms.load();
    s.detections = cam.detections_done.load();
    for (int i = 0; i < cam.area_count; ++i) {
        const auto& a = cam.area_infos[i];
        s.areas.push_back({a.area_id, a.area_name, a.shape_type, a.area_enabled, a.crossing_count, a.area_highlight,
                           a.area_overlap_highlight});
    }
    // Bounded by the count and by the vector's size, so a count larger than the vector reads
    // nothing beyond its end.
    for (int i = 0; i < cam.detection_count && i < int(cam.detection_results.size()); ++i) {
        const auto& r = cam.detection_results[i];
        s.results.push_back({r.x, r.y, r.width, r.height, r.class_id, r.confidence, r.track_id, r.detection_visible});
    }
    return s;
}
