// Floor 3, analytics/ (includes platform, base, image_processing).
// A camera's parking slots: their binding to the camera's parking polygons each time its areas
// are set, and the client's checkout of a slot's vehicle.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "analytics/AnalyticsEventRecords.h"
#include "analytics/AnalyticsStore.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/VASetting.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

constexpr int32_t kMinParkingPeriodMs = 1000;
// A slot whose last pass lies further back than this gets its plate read again at a rebinding.
constexpr uint64_t kRereadAfterMs = 5000;
constexpr int32_t kDefaultWaitSeconds = 5;
constexpr int32_t kDefaultTolerancePx = 20;

// Sent as the last argument of the listen event, so the client sees these numbers.
enum ListenMode : int32_t { LISTEN = 1, REMOVED = 2 };

// Collected while main_lock is held and raised after it is released, so no callback runs under the
// lock.
struct ListenEvent {
    int32_t mode;
    std::string text;
    int64_t id;
};

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// Only VA_UNSET is replaced; a configured 0 stays 0 and means no wait at all.
int32_t OrDefault(int32_t v, int32_t d) { return v == VA_UNSET ? d : v; }

bool IsParkingPolygon(const ImageProcessingAreaInfo& a) {
    return a.area_enabled && a.has_behaviour(int(BEHAVIOR_ENUM::PARKING_LOT)) &&
           a.shape_type == int8_t(VA_SHAPE_TYPE_ENUM::POLYGON);
}

}  // namespace

// Matches slots to polygons by area id, so a vehicle already standing in a kept polygon stays
// occupied with its entry time. Slots of vanished polygons are released before new polygons look
// for a free one; otherwise a full table would turn away a polygon that could have had a place.
void DetectResultCameraData::update_detect_parking_lot() {
    const int32_t cam = camera_index.load();
    if (cam == -1) return;
    std::vector<ListenEvent> events;
    if (!parking_enabled.load()) {
        // The camera's last parking polygon has gone: its slots are freed and announced as removed.
        SmartLocker l(main_lock);
        for (auto& slot : parking_slots)
            if (slot.area_id > 0) {
                events.push_back({REMOVED, "", slot.area_id});
                slot.reset1();
            }
    } else {
        // Raises the stored period itself, so 400 becomes 1000 for later readers too.
        if (parking_period_ms.load() < kMinParkingPeriodMs) parking_period_ms = kMinParkingPeriodMs;
        const std::shared_ptr<VASetting> setting = AnalyticsStore::GetVASetting(cam);
        // Leaves the slots as they were, with no events.
        if (!setting || !setting->anotherServerVASetting) return;
        const AnotherServerVASetting& other = *setting->anotherServerVASetting;
        const bool japanese = GlobalProvider::IsJapaneseCountryCode.load();
        bool otherServer = other.DetectPlateByAnotherServer && !other.ServerAddress.empty();
        const bool lprServer = !otherServer && japanese;
        // In Japanese mode useOtherServerVA is always true, and useLPRServer is true only when no
        // other server is configured. In other modes useLPRServer is false and useOtherServerVA
        // follows the configuration alone.
        otherServer = otherServer || japanese;
        useOtherServerVA = otherServer;
        useLPRServer = lprServer;
        ZLOG(std::string("useLPRServer: ") + TrueFalse(lprServer) + ", useOtherServerVA: " + TrueFalse(otherServer));

        SmartLocker l(main_lock);
        if (parking_result_blocks.empty()) parking_result_blocks.resize(zelmor_image_processing::kMaxParkingRecords);
        const int areas = std::min<int>(area_count, int(area_infos.size()));
        for (auto& slot : parking_slots) {
            if (slot.area_id <= 0) continue;
            bool kept = false;
            for (int i = 0; i < areas && !kept; ++i) kept = IsParkingPolygon(area_infos[i]) && area_infos[i].area_id == slot.area_id;
            if (kept) continue;
            events.push_back({REMOVED, "", slot.area_id});
            slot.reset1();
        }
        const uint64_t now = platform::GetTickCount64();
        for (int i = 0; i < areas; ++i) {
            const ImageProcessingAreaInfo& a = area_infos[i];
            if (!IsParkingPolygon(a)) continue;
            DetectParkingLotAreaInfo* slot = nullptr;
            for (auto& s : parking_slots)
                if (s.area_id == a.area_id) {
                    slot = &s;
                    break;
                }
            if (!slot) {
                for (auto& s : parking_slots)
                    if (s.area_id == 0) {
                        slot = &s;
                        break;
                    }
                if (!slot) break;  // all slots taken: later polygons are not watched
                slot->reset1();
                slot->area_id = a.area_id;
            }
            const std::shared_ptr<VAShape> shape = AnalyticsStore::GetVAShapeById(cam, a.area_id);
            if (!shape) {
                // Without its settings the slot cannot be configured: it is free again.
                ZLOG("Parking area " + std::to_string(a.area_id) + " of camera " + std::to_string(cam) +
                     " is not in the settings");
                slot->reset1();
                continue;
            }
            // Cleared so that the next pass that finds the vehicle sets area_highlight again, as
            // the areas may have been rebuilt without it.
            slot->enter_notified = false;
            slot->overlap_state = false;
            slot->enter_seconds = OrDefault(shape->IntVal1, kDefaultWaitSeconds);
            slot->leave_seconds = OrDefault(shape->IntVal2, kDefaultWaitSeconds);
            slot->overlap_seconds = OrDefault(shape->IntVal3, kDefaultWaitSeconds);
            slot->position_tolerance_px = OrDefault(shape->IntVal4, kDefaultTolerancePx);
            slot->min_vehicle_width = a.min_obj_width;
            slot->min_vehicle_height = a.min_obj_height;
            slot->min_plate_score = a.min_score;
            // The comparison with now comes before the subtraction because the ticks are unsigned
            // and would wrap. A last pass at 10000 and now at 15001 differ by 5001, so the plate
            // is read again. The marker triggers this in the next pass when min_plate_score lies
            // above it; otherwise that pass turns it into 0 and the one after reads.
            if (slot->slot_occupied && slot->last_pass_tick != 0 && now > slot->last_pass_tick &&
                now - slot->last_pass_tick > kRereadAfterMs)
                slot->best_plate_confidence = reread_marker;
            if (!shape->StrVal2.empty()) events.push_back({LISTEN, shape->StrVal2, shape->Id});
            // Takes no more points than exist and treats a negative point_count as 0: six points
            // with a count of 4 give four corners. An empty polygon leaves the slot bound but
            // never matching a plate.
            slot->polygon.assign(a.points.begin(), a.points.begin() + std::min<size_t>(a.points.size(), size_t(std::max<int>(0, a.point_count))));
            slot->polygon_size = static_cast<int32_t>(slot->polygon.size());
            slot->slot_configured = true;
            // Also raised for a slot that kept its area, so an answer requested under the earlier
            // settings is not applied to the new ones.
            ++slot->binding_serial;
        }
    }
    for (const ListenEvent& e : events)
        RaiseClientEvent(PARKING_LOT_LISTEN_CHECKOUT_CAMERA, e.mode == LISTEN ? ClientObject::Text(e.text) : ClientObject(),
                         ClientObject::Box<int64_t>(e.id), cam, e.mode);
}

// Ends the stay of an occupied slot at the client's request; an unknown, unconfigured or free slot
// raises no event. The slot stays bound, so a vehicle still standing there starts a new entry
// wait. A pass waiting for an answer on this slot finds it unoccupied and drops the answer.
void DetectResultCameraData::update_parking_lot_checkout_area(int64_t areaId) {
    if (!parking_enabled.load()) return;
    std::shared_ptr<ParkingLotEventRecord> record;
    try {
        SmartLocker l(main_lock);
        DetectParkingLotAreaInfo* slot = nullptr;
        for (auto& s : parking_slots)
            if (s.slot_configured && s.area_id == areaId) {
                slot = &s;
                break;
            }
        if (!slot || !slot->slot_occupied) return;
        slot->reset_for_car_leave();
        for (int i = 0; i < area_count && i < int(area_infos.size()); ++i)
            if (area_infos[i].area_id == areaId) {
                area_infos[i].area_highlight = false;
                area_infos[i].area_overlap_highlight = false;
            }
        record = std::make_shared<ParkingLotEventRecord>();
        record->confidence = slot->best_plate_confidence;
        record->area_id = static_cast<uint64_t>(slot->area_id);
        // The entry time survives reset_for_car_leave, so it can still be reported here.
        record->entry_time = static_cast<uint64_t>(slot->entry_time_ticks);
        record->tick = platform::GetTickCount64();
    } catch (...) {
        ZLOG("Critical unknown exception");
        return;
    }
    // Runs after main_lock is released. The record holds copies, so later changes to the slot do
    // not reach the event.
    RaiseClientEvent(PARKING_LOT, ClientObject::Of(record), ClientObject::Of(std::make_shared<CSWrapperReturnResult>()),
                     camera_index.load(), int32_t(PARKING_LOT_STATUS_ENUM::LEAVE));
}
