// Floor 3, analytics/ (includes platform, base, image_processing).
// The area rules of a camera: entering and leaving zones, crossing counting lines, and the memory
// of which events already fired. All of it runs on the detection thread with main_lock held.
#include <string>

#include "analytics/DetectResultCameraData.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/Console.h"

namespace {

// The state byte of the area's position in r's track; nullptr for a result without a track or an
// area beyond the tracked positions.
uint8_t* StateOf(const ImageProcessingAreaInfo& area, YoloDetectResult& r) {
    // area_index is signed and becomes a subscript below, so both ends are checked. The pointer
    // reaches into the track itself, so a state written through it is seen by later results that
    // carry the same track.
    if (!r.track_result || area.area_index < 0 || area.area_index >= kTrackedAreaSlots) return nullptr;
    return &r.track_result->area_states[area.area_index];
}

// s must be a non-null result of StateOf, which also proves that track_result is set. A track
// keeps one last_event_area_id, so an event in a second area overwrites the first.
void Record(const ImageProcessingAreaInfo& area, YoloDetectResult& r, uint8_t* s, area_state to) {
    r.track_result->last_event_area_id = area.area_id;
    *s = to;
}

}  // namespace

bool DetectResultCameraData::track(YoloDetectResult& r) {
    if (area_count == 0 || !tracking_enabled.load()) return false;
    for (int i = 0; i < area_count && i < int(area_infos.size()); ++i) {
        ImageProcessingAreaInfo& area = area_infos[i];
        if (!area.area_enabled) continue;
        // contains refuses lines, so a line whose filters reject the object falls through to
        // leave_area, which ignores lines.
        if (area.is_cross_line(r)) cross_line(area, r);
        else if (area.contains(r)) enter_area(area, r);
        else leave_area(area, r);
    }
    return false;
}

void DetectResultCameraData::enter_area(ImageProcessingAreaInfo& area, YoloDetectResult& r) {
    // A zone with just LEAVE_AREA is let through as well, because leave_area acts only on a track
    // already marked INSIDE.
    if (!area.has_behaviour(int(BEHAVIOR_ENUM::ENTER_AREA)) && !area.has_behaviour(int(BEHAVIOR_ENUM::LEAVE_AREA))) return;
    uint8_t* s = StateOf(area, r);
    if (!s) return;
    if (*s == INSIDE && r.track_result->last_event_area_id == area.area_id) return;
    // Asking also marks the event as fired, so this comes after the checks that can still refuse.
    if (has_trigger_enter_event(r.track_id, area.area_id)) return;
    Record(area, r, s, INSIDE);
    RaiseClientEvent(IMAGE_PROCESSING_DETECT_RESULT, ClientObject::Box<int64_t>(area.area_id), {}, camera_index.load(), 0);
}

void DetectResultCameraData::leave_area(ImageProcessingAreaInfo& area, YoloDetectResult& r) {
    if (!area.has_behaviour(int(BEHAVIOR_ENUM::LEAVE_AREA)) || area.is_line()) return;
    uint8_t* s = StateOf(area, r);
    // An object that stops passing the filters, say by confidence, also gets here while its centre
    // is still in the zone.
    if (!s || *s != INSIDE) return;
    if (has_trigger_leave_event(r.track_id, area.area_id)) return;
    Record(area, r, s, LEFT);
}

void DetectResultCameraData::cross_line(ImageProcessingAreaInfo& area, YoloDetectResult& r) {
    uint8_t* s = StateOf(area, r);
    if (!s) return;
    TrackResult& t = *r.track_result;
    if (*s == CROSSED && t.last_event_area_id == area.area_id) return;
    if (*s == ENTRY_SIDE) {
        // The zone test must stay first: has_trigger_crossline_event marks the pair as fired, and
        // asking it while the object is still on the entry side would use up the crossing before
        // it happens.
        if (area.contains_leave_crossline(r) && !has_trigger_crossline_event(r.track_id, area.area_id)) {
            Record(area, r, s, CROSSED);
            ++area.crossing_count;
            area.area_highlight = true;
            console::ConsoleLine("cross_line " + std::to_string(t.track_id) + ", " + std::to_string(t.second_track_id) +
                                 ", " + std::to_string(r.track_id) + ", " + std::to_string(t.own_hits));
        }
        return;
    }
    // An object first seen on the leave side is not counted until its centre has been in the enter
    // zone and then comes back.
    if (area.contains_enter_crossline(r)) Record(area, r, s, ENTRY_SIDE);
}

// Test and set in one: the first call for a track, area and flag sets the flag and returns false;
// later calls return true while the pair keeps its entry.
bool DetectResultCameraData::has_trigger_event(int32_t trackId, int64_t areaId, bool TriggerEventTrackInfo::*fired) {
    if (trigger_infos.empty()) make_buffers();
    for (auto& info : trigger_infos)
        if (info.track_id == trackId && info.area_id == areaId) {
            if (info.*fired) return true;
            info.*fired = true;
            return false;
        }
    // The slot is taken over whole, so the pair that held it is forgotten and could fire again.
    TriggerEventTrackInfo& info = trigger_infos[next_trigger_index];
    info = TriggerEventTrackInfo{trackId, areaId, false, false, false};
    info.*fired = true;
    next_trigger_index = static_cast<int16_t>((next_trigger_index + 1) % kTriggerCount);
    return false;
}

bool DetectResultCameraData::has_trigger_enter_event(int32_t trackId, int64_t areaId) {
    return has_trigger_event(trackId, areaId, &TriggerEventTrackInfo::enter_fired);
}
bool DetectResultCameraData::has_trigger_leave_event(int32_t trackId, int64_t areaId) {
    return has_trigger_event(trackId, areaId, &TriggerEventTrackInfo::leave_fired);
}
bool DetectResultCameraData::has_trigger_crossline_event(int32_t trackId, int64_t areaId) {
    return has_trigger_event(trackId, areaId, &TriggerEventTrackInfo::cross_fired);
}
