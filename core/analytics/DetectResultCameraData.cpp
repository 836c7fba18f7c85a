// Floor 3, analytics/ (includes platform, base, image_processing).
// A camera's detection: the frame hand-over, the detection thread and the identities of results.
#include "analytics/DetectResultCameraData.h"

#include <algorithm>
#include <stdexcept>

#include "analytics/ImageProcessing_API.h"
#include "base/Console.h"
#include "base/Log.h"
#include "platform/Platform.h"

using zelmor_image_processing::kMaxObjectRecords;

// A null owner falls back to the global imageProcessing. The result may still be null, so init and
// destroy test api before they use it.
DetectResultCameraData::DetectResultCameraData(ImageProcessing_API* owner) : api(owner ? owner : imageProcessing) {}

// The threads must be joined here because destroying a joinable std::thread terminates the
// process. The module's detector stays loaded; destroy(true) unloads it.
DetectResultCameraData::~DetectResultCameraData() {
    request_stop();
    join_threads();
}

void DetectResultCameraData::make_buffers() {
    if (raw_result_blocks.empty()) {
        raw_result_blocks.resize(kMaxObjectRecords);
        raw_pointers.clear();
        // Each pointer addresses the first field of a block, and detect_proc passes this array to
        // the module. Resizing raw_result_blocks later would leave the pointers dangling.
        for (auto& block : raw_result_blocks) raw_pointers.push_back(&block.x);
    }
    if (track_results.empty()) track_results.resize(kTrackCount);
    if (trigger_infos.empty()) trigger_infos.resize(kTriggerCount);
}

bool DetectResultCameraData::push_detect(cv::Mat mat) {
    if (!detection_started.load()) init();
    if (face_enabled.load()) {
        init_face_detector();
        offer_frame(face_lock, face_frame_pending, face_frame, mat);
    }
    if (parking_enabled.load()) {
        init_parking_lot_detector();
        offer_frame(parking_lock, parking_frame_pending, parking_frame, mat);
    }
    bool drew = false;
    if (detection_thread_running.load() && object_analytics_enabled.load()) {
        const uint64_t now = platform::GetTickCount64();
        // The difference must exceed the interval: at 200 ms, a gap of 200 waits and 201 passes. A
        // negative interval counts as 0, since converted to unsigned it would become huge and
        // block every hand-over.
        if (now - last_handover_tick.load() > uint64_t(std::max(0, handover_interval_ms.load()))) {
            last_handover_tick = now;
            // A copy of its own: the boxes drawn below into the player's frame never reach the detector.
            cv::Mat copy = mat.clone();
            SmartLocker l(main_lock);
            detection_frame = std::move(copy);
            new_frame_pending = true;
        }
        SmartLocker l(main_lock);
        // Boxes come from an earlier frame, so they are drawn for less than 300 ms after the last
        // detection; after that they would lag behind the picture.
        if (detection_count > 0 && now - last_detection_tick.load() < 300) drew = draw_boxs(mat) || drew;
        if (draw_shapes_enabled.load()) drew = draw_va_shapes(mat) || drew;
    } else if (draw_shapes_enabled.load()) {
        SmartLocker l(main_lock);
        drew = draw_va_shapes(mat);
    }
    return drew;
}

void DetectResultCameraData::offer_frame(MyCriticalSection& lock, std::atomic<bool>& pending, cv::Mat& slot,
                                         const cv::Mat& mat) {
    SmartLocker l(lock);
    // Testing before the clone spares a full copy for each frame that arrives while the worker is
    // busy. The waiting frame stays, unlike detection_frame, which a newer frame replaces.
    if (pending.load()) return;
    slot = mat.clone();
    pending = true;
}

// Clearing the flags stops push_detect from feeding the detectors, but the threads keep running
// until request_stop.
void DetectResultCameraData::clear_areas() {
    area_infos.clear();
    area_count = 0;
    draw_shapes_enabled = false;
    object_analytics_enabled = false;
    face_enabled = false;
    parking_enabled = false;
    tracking_enabled = false;
}

void DetectResultCameraData::init() {
    std::lock_guard<std::mutex> g(thread_lock);
    // push_detect tests detection_started without the lock, so it is tested again here. With
    // analytics off or the api paused the flag stays false, and a later frame tries again.
    if (detection_started.load() || !object_analytics_enabled.load() || (api && api->is_paused())) return;
    // Set before the lookup, so a missing function is reported once and not on every frame.
    // request_stop clears it and allows another attempt.
    detection_started = true;
    if (!detect_entry) {
        detect_entry = api ? api->find_function<zelmor_image_processing::detect_fn>("detect") : nullptr;
        if (!detect_entry) {
            console::ConsoleLine("could not locate the function");
            return;
        }
    }
    {
        SmartLocker l(main_lock);
        make_buffers();
    }
    platform::JoinThread(detection_thread);  // one that ended by itself (its module refused the camera)
    // Cleared after the join above, because an old thread still starting up could otherwise miss
    // its stop request.
    stop_requested = false;
    if (!platform::StartThread(detection_thread, [this] { DetectThreadProc(this); }))
        throw std::runtime_error("Start image processing thread fail!");
}

int DetectResultCameraData::DetectThreadProc(void* _pcontext) {
    auto* self = static_cast<DetectResultCameraData*>(_pcontext);
    ZLOG_GUARD({
        // The pause before the module is asked comes before the engine's lock: under it, the
        // starts of many cameras would queue behind each other's pauses.
        platform::Sleep(100);
        {
            SmartLocker engine(self->api->engine_lock);
            const int32_t answer = self->api->initcam(self->camera_index.load(), true);
            // destroy may have come meanwhile: its request holds, and the thread ends at once.
            SmartLocker l(self->main_lock);
            if (answer == 1 && !self->stop_requested.load()) self->detection_thread_running = true;
        }
        while (self->detection_thread_running.load()) {
            platform::Sleep(2);
            // A stop may have arrived during the sleep, so the flag is read again before any work
            // begins.
            if (!self->detection_thread_running.load()) break;
            if (self->camera_paused.load()) continue;
            // Results are analysed before the next detection, because detect_proc replaces
            // detection_results and the unanalysed ones would be lost.
            if (self->new_results_pending.load()) self->analysis_proc();
            if (self->new_frame_pending.load()) {
                {
                    SmartLocker l(self->main_lock);
                    // The frame moves out under the lock, so the slow detect call can run without
                    // it. Clearing the flag under the same lock keeps a frame handed over
                    // meanwhile from being forgotten.
                    self->detection_work_frame = std::move(self->detection_frame);
                    self->detection_frame = cv::Mat();
                    self->new_frame_pending = false;
                }
                self->detect_proc();
            }
        }
    });
    return 0;
}

void DetectResultCameraData::detect_proc() {
    try {
        int n = detect_entry(detection_work_frame, camera_index.load(), raw_pointers.data());
        SmartLocker l(main_lock);
        // n goes in as the module's block count and comes back as the number of results kept,
        // which is what detection_count needs.
        detection_results = convert_detect_results_to_obj(n);
        detection_count = n;
        last_detection_tick = platform::GetTickCount64();
        ++detections_done;
        if (n > 0) new_results_pending = true;
    } catch (...) {
        // A failed call is logged and the loop goes on; if detect itself threw, the previous
        // results and their tick remain.
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void DetectResultCameraData::analysis_proc() {
    new_results_pending = false;
    SmartLocker l(main_lock);
    for (int i = 0; i < detection_count && i < int(detection_results.size()); ++i) track(detection_results[i]);
}

TrackResult* DetectResultCameraData::find_or_make_track(int32_t trackId, int32_t classId) {
    for (auto& t : track_results)
        if (t.second_track_id == trackId || t.track_id == trackId) return &t;
    // With no match the next slot in the ring is reused, wrapping after kTrackCount, so the track
    // made longest ago is overwritten.
    TrackResult& t = track_results[next_track_index];
    t.reset();
    t.track_id = trackId;
    t.track_class = static_cast<int8_t>(classId);
    next_track_index = static_cast<int16_t>((next_track_index + 1) % kTrackCount);
    return &t;
}

namespace {

// Between two overlapping results of other classes than person, the earlier one keeps its
// identity when its track has been seen more often, or as often and with the higher confidence.
bool EarlierWins(const YoloDetectResult& p, const YoloDetectResult& r) {
    // Equal hits and equal confidence give false, so the later result's identity is kept.
    if (p.track_result->own_hits != r.track_result->own_hits) return p.track_result->own_hits > r.track_result->own_hits;
    return p.confidence > r.confidence;
}

}  // namespace

// Gives two overlapping results one identity and records it in their tracks, so later frames
// repeat the choice. A non-person's identity beats a person's: if person 5 comes first and class 2
// with id 9 follows, both get id 9, with 5 as second_track_id. Between two persons the earlier id
// stays.
void DetectResultCameraData::merge_identities(std::vector<YoloDetectResult>& list, YoloDetectResult& result) {
    TrackResult& own = *result.track_result;
    YoloDetectResult* p = nullptr;
    for (auto& earlier : list)
        if (earlier.track_result && earlier.track_result != &own && !earlier.track_result->identity_swapped &&
            ImageProcessingAreaInfo::contains_rect(earlier, result)) {
            p = &earlier;
            break;
        }
    // This track was merged before, so its identity is settled. The result takes it over, and an
    // unmerged overlapping partner receives it too.
    if (own.identity_swapped) {
        if (own.track_id == result.track_id) ++own.own_hits;
        else ++own.other_hits;
        result.track_id = own.track_id;
        if (!p) return;
        TrackResult& pt = *p->track_result;
        pt.track_id = own.track_id;
        pt.track_class = own.track_class;
        pt.second_track_id = p->track_id;
        pt.other_class = static_cast<int8_t>(p->class_id);
        p->track_id = result.track_id;
        pt.identity_swapped = true;
        return;
    }
    // Counted before the comparison, as the partner's track was in its own turn, so EarlierWins
    // sees both with this frame included.
    ++own.own_hits;
    if (!p) return;
    TrackResult& pt = *p->track_result;
    const bool pPerson = p->class_id == 0, rPerson = result.class_id == 0;
    const bool pTakes = (pPerson && !rPerson) || (!pPerson && !rPerson && !EarlierWins(*p, result));
    if (pTakes) {
        for (TrackResult* t : {&pt, &own}) {
            t->track_id = result.track_id;
            t->track_class = static_cast<int8_t>(result.class_id);
            t->second_track_id = p->track_id;
            t->other_class = static_cast<int8_t>(p->class_id);
        }
        // Changed after the loop, which still needs the old id for second_track_id in both tracks.
        p->track_id = result.track_id;
    } else {
        own.track_id = p->track_id;
        own.track_class = static_cast<int8_t>(p->class_id);
        own.second_track_id = result.track_id;
        own.other_class = static_cast<int8_t>(result.class_id);
        result.track_id = p->track_id;
    }
    pt.identity_swapped = true;
    own.identity_swapped = true;
}

// Main_lock must be held, since this changes the tracks and, through merges, results already in
// the list.
std::vector<YoloDetectResult> DetectResultCameraData::convert_detect_results_to_obj(int& num) {
    std::vector<YoloDetectResult> list;
    if (num <= 0 || raw_result_blocks.empty()) {
        num = 0;
        return list;
    }
    // The module's count is capped at the number of blocks allocated, so the loop can't read past
    // them.
    num = std::min(num, kMaxObjectRecords);
    for (int i = 0; i < num; ++i) {
        const auto& block = raw_result_blocks[i];
        const float confidence = block.score_milli / 1000.0f;
        // A score of 300 passes, because 0.3 as a float is slightly above 0.3 as a double; 299 is
        // dropped. Classes 0 to 7 are accepted.
        if (!(double(confidence) > 0.3) || block.class_id < 0 || block.class_id >= 8) continue;
        YoloDetectResult result;
        result.x = static_cast<int16_t>(block.x);
        result.y = static_cast<int16_t>(block.y);
        result.width = static_cast<int16_t>(block.width);
        result.height = static_cast<int16_t>(block.height);
        result.class_id = block.class_id;
        result.confidence = confidence;
        result.track_id = block.track_id;
        // Without an identity from the module a result stands alone: it shares no track, takes
        // part in no merge and stays visible.
        if (result.track_id != 0) {
            result.track_result = find_or_make_track(result.track_id, result.class_id);
            // Merged before it is appended, so the list holds just the earlier results to compare
            // with.
            merge_identities(list, result);
        }
        list.push_back(result);
    }
    // A second pass is needed because a merge can change the ids of earlier tracks. Of results
    // sharing a track id the first stays visible; the others are hidden but still counted in num.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].track_result) continue;
        for (size_t j = 0; j < i; ++j)
            if (list[j].track_result && list[j].track_result->track_id == list[i].track_result->track_id) {
                list[i].detection_visible = false;
                break;
            }
    }
    num = static_cast<int>(list.size());
    return list;
}

// A thread that has ended but was not joined still counts, as it is joinable.
bool DetectResultCameraData::has_threads() {
    std::lock_guard<std::mutex> g(thread_lock);
    return detection_thread.joinable() || face_thread.joinable() || parking_thread.joinable();
}

void DetectResultCameraData::request_stop() {
    std::lock_guard<std::mutex> g(thread_lock);
    // The detection thread tests stop_requested and sets its running flag under this lock. Without
    // it the thread could switch itself back on after the stop, and the join would wait forever.
    SmartLocker l(main_lock);
    stop_requested = true;
    detection_thread_running = false;
    face_thread_running = false;
    face_started = false;
    parking_thread_running = false;
    parking_started = false;
    detection_started = false;
}

// Call request_stop first, or the loops don't end. The caller must not hold main_lock, which the
// detection thread may need to finish.
void DetectResultCameraData::join_threads() {
    std::lock_guard<std::mutex> g(thread_lock);
    platform::JoinThread(detection_thread);
    platform::JoinThread(face_thread);
    platform::JoinThread(parking_thread);
    // Cleared once the threads are gone, so a later start doesn't begin with a stale frame.
    new_frame_pending = false;
    face_frame_pending = false;
    parking_frame_pending = false;
}

void DetectResultCameraData::destroy(bool isDestroyYolo) {
    request_stop();
    join_threads();
    // Unloading waits for the joins, because the detection thread could otherwise still be inside
    // detect.
    if (isDestroyYolo && api) api->initcam(camera_index.load(), false);
}

void DetectResultCameraData::forget_changed_area_states(const std::array<int64_t, kTrackedAreaSlots>& old_ids) {
    for (int i = 0; i < kTrackedAreaSlots; ++i) {
        // Positions past the last area read as 0, the value old_ids needs for an empty position.
        // If areas 7, 8 become just 8, position 0 goes from 7 to 8 and position 1 from 8 to 0, so
        // both are reset in every track.
        const int64_t now = i < area_count ? area_infos[i].area_id : 0;
        if (now == old_ids[i]) continue;
        for (auto& t : track_results) t.area_states[i] = NO_STATE;
    }
}
