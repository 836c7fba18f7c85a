// Floor 3, analytics/ (includes platform, base, image_processing).
// The face pass of a camera: every face rectangle cut out of the face frame, its faces found by
// the module and sent to the client one event each.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>


#include "analytics/AnalyticsEventRecords.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/JpegText.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/Log.h"
#include "platform/Platform.h"

using zelmor_image_processing::kFaceImageBytes;
using zelmor_image_processing::kFaceSlots;
using zelmor_image_processing::kFaceTextBytes;
using zelmor_image_processing::kMaxFaces;

namespace {

// Below this period the module is asked to track the faces from pass to pass.
constexpr int32_t kFaceTrackingBelowMs = 400;

// The text the module left in a buffer: up to its NUL, never beyond the buffer.
std::string BufferText(const std::vector<char>& buffer) {
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

void MakeBuffers(std::vector<std::vector<char>>& buffers, size_t bytes) {
    if (!buffers.empty()) return;
    buffers.assign(kFaceSlots, std::vector<char>(bytes, '\0'));
}

}  // namespace

// One face rectangle of a pass.
struct DetectMatInfo {
    cv::Mat area_image;  // a view of the rectangle inside the face frame
    int64_t area_id = 0;
    int16_t min_face_width = 0, min_face_height = 0;
    float min_score = 0;
    int32_t ignore_time_ms = 20000;
};

void DetectResultCameraData::detect_face_proc() {
    try {
        std::vector<DetectMatInfo> jobs;
        {
            SmartLocker l(main_lock);
            // The percentages of a shape are not checked: a rectangle is clipped to the frame.
            const cv::Rect frame(0, 0, face_frame.cols, face_frame.rows);
            for (int i = 0; i < area_count && i < int(area_infos.size()); ++i) {
                const ImageProcessingAreaInfo& a = area_infos[i];
                if (!a.area_enabled || !a.has_behaviour(int(BEHAVIOR_ENUM::FACE_DETECTOR)) ||
                    a.shape_type != int8_t(VA_SHAPE_TYPE_ENUM::RECTANGLE))
                    continue;
                const cv::Rect r = cv::Rect(a.area_x, a.area_y, a.area_width, a.area_height) & frame;
                if (r.empty()) continue;
                DetectMatInfo& job = jobs.emplace_back();
                job.area_image = face_frame(r);
                job.area_id = a.area_id;
                job.min_face_width = std::max<int16_t>(a.min_obj_width, 80);
                job.min_face_height = std::max<int16_t>(a.min_obj_height, 90);
                job.min_score = a.min_score;
                job.ignore_time_ms = a.ignore_time_ms;
            }
        }
        for (const DetectMatInfo& job : jobs) {
            MakeBuffers(face_image_buffers, kFaceImageBytes);
            MakeBuffers(face_text_buffers, kFaceTextBytes);
            char* images[kFaceSlots];
            char* texts[kFaceSlots];
            for (int k = 0; k < kFaceSlots; ++k) {
                images[k] = face_image_buffers[k].data();
                texts[k] = face_text_buffers[k].data();
                images[k][0] = texts[k][0] = '\0';
            }
            int32_t track_ids[kFaceSlots] = {};
            const bool tracking = face_period_ms.load() < kFaceTrackingBelowMs;
            // The module is a peer loaded at run time: its count is not taken beyond what it may write.
            const int n = std::min<int>(kMaxFaces, detect_face_entry(job.area_image, camera_index.load(),
                                                                     job.min_face_width, job.min_face_height,
                                                                     tracking, images, texts, track_ids));
            std::string area_text;
            for (int k = 0; k < n; ++k) {
                if (k == 0) area_text = JpegBase64(job.area_image).value_or("");
                auto record = std::make_shared<DetectFaceEventRecord>();
                record->face_image = BufferText(face_image_buffers[k]);
                record->area_image = area_text;
                record->min_score = job.min_score;
                record->track_id = track_ids[k];
                record->ignore_time_ms = job.ignore_time_ms;
                record->face_text = BufferText(face_text_buffers[k]);
                record->tick = platform::GetTickCount64();
                RaiseClientEvent(DETECT_FACE, ClientObject::Of(record), ClientObject::Box<int64_t>(job.area_id),
                                 camera_index.load(), 0);
            }
        }
    } catch (const std::exception& e) {
        ZLOG(std::string(e.what()) + "\n");
    } catch (...) {
        ZLOG("Critical unknown exception");
    }
}
