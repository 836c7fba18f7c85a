// Floor 3, analytics/ (includes platform, base, image_processing).
// One parking pass of a camera over its parking frame: the plates of the whole frame, the vehicles
// of the module, each plate given to the vehicle holding it, and every bound slot moved through
// free, occupied and overlapped, with its PARKING_LOT events.
//
// main_lock is released around every plate reading and every callback. A binding or a checkout may
// change a slot meanwhile, so before it lets go the pass notes the slot's area id and binding
// serial, and after it has the lock again it applies the client's answer only to a slot that still
// holds both and is still occupied; the area is looked up anew, as the areas may have been rebuilt.
#include <algorithm>
#include <chrono>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analytics/AnalyticsEventRecords.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "analytics/JpegText.h"
#include "analytics/ParkingPlates.h"
#include "analytics/VASetting.h"
#include "base/Base64.h"
#include "base/DebugWindows.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

using zelmor_image_processing::kMaxParkingRecords;
using zelmor_image_processing::ParkingLotResultRecord;

namespace {

// Readings at or below this confidence, or scoring at most kMinPlateScore, are not plates.
constexpr float kMinPlateConfidence = 0.4f;
constexpr int32_t kMinPlateScore = 5;
// A second plate inside a vehicle replaces its first when it lies this much lower.
constexpr int32_t kLowerPlatePx = 100;
constexpr int32_t kVehicleWithoutPlate = 0, kVehicleWithPlate = 1, kOtherObject = 3;
const cv::Size kDebugViewSize(594, 324);
const char* const kDebugWindow = "detectParkingLotMat";
const cv::Scalar kBlue(255, 0, 0), kRed(0, 0, 255), kCyan(255, 255, 0), kWhite(255, 255, 255);

const char* const kCarEnter = "[PARKING LOT] car enter, area = ";
const char* const kCarLeave = "[PARKING LOT] car leave, area = ";
const char* const kEnterOverlap = "[PARKING LOT] enter overlap, area = ";
const char* const kLeaveOverlap = "[PARKING LOT] leave overlap, area = ";
const char* const kNotFound = "[PARKING LOT] not found car, area = ";
const char* const kAnswerDropped = "[PARKING LOT] answer dropped, the slot changed meanwhile, area = ";

void SlotLog(const char* text, int64_t areaId, int32_t cam) {
    ZLOG(text + std::to_string(areaId) + ", cam = " + std::to_string(cam));
}

bool Elapsed(uint64_t now, uint64_t start, int32_t seconds) {
    return now - start >= uint64_t(int64_t(seconds) * 1000);
}

cv::Rect VehicleBox(const ParkingLotResultRecord& v) { return {v.x, v.y, v.width, v.height}; }
cv::Rect PlateBox(const ParkingLotResultRecord& v) { return {v.plate_x, v.plate_y, v.plate_width, v.plate_height}; }

bool Holds(const ParkingLotResultRecord& v, const ParkingPlate& p) {
    return p.x >= v.x && p.y >= v.y && p.x + p.width <= v.x + v.width && p.y + p.height <= v.y + v.height;
}

// Whether the vehicle reaches over the top-left part of a plate box.
bool Covers(const ParkingLotResultRecord& v, const SlotBox& plate) {
    return v.x <= plate.x + 0.9 * plate.width && v.y <= plate.y + 0.9 * plate.height &&
           v.x + v.width >= plate.x + 10 && v.y + v.height >= plate.y + 10;
}

// An image that cannot be encoded goes out as empty text: the event itself is not lost.
std::string JpegText(const cv::Mat& image) {
    if (image.empty()) return "";
    std::string why;
    std::optional<std::string> text = JpegBase64(image, &why);
    if (!text && !why.empty()) ZLOG("[PARKING LOT] scene image not encoded: " + why);
    return text.value_or("");
}

// The plate text and extra text of a reading "PLATE|EXTRA".
void SplitReading(const std::optional<std::string>& reading, bool useOtherServerVA, std::string& plate,
                  std::string& extra) {
    plate.clear();
    extra.clear();
    if (!reading || reading->empty()) return;
    const size_t bar = reading->find('|');
    plate = reading->substr(0, bar);
    if (useOtherServerVA && bar != std::string::npos) {
        const size_t end = reading->find('|', bar + 1);
        extra = reading->substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
    }
}

// main_lock as the pass holds it: released around readings and callbacks, given back at the end.
class HeldLock {
public:
    explicit HeldLock(MyCriticalSection& lock) : lock_(lock) { enter(); }
    ~HeldLock() { leave(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void enter() {
        if (held_) return;
        lock_.Enter();
        held_ = true;
    }
    void leave() {
        if (!held_) return;
        held_ = false;
        lock_.Leave();
    }

private:
    MyCriticalSection& lock_;
    bool held_ = false;
};

// Steps 4 to 6 of one pass: everything after the plates and the vehicles were read.
class ParkingPass {
public:
    ParkingPass(DetectResultCameraData& cam, const cv::Mat& frame, const ParkingPlateList* plates,
                ParkingLotResultRecord* vehicles, int count, cv::Mat* debug)
        : cam_(cam), frame_(frame), plates_(plates), vehicles_(vehicles), count_(count), debug_(debug),
          camera_(cam.camera_index.load()), remote_(cam.useOtherServerVA.load()), lpr_(cam.useLPRServer.load()) {}

    // Each plate goes to the first vehicle that holds it whole.
    void give_plates() {
        // Only a plate of this pass counts: the module marks objects, never plates.
        for (int k = 0; k < count_; ++k)
            if (vehicles_[k].vehicle_status != kOtherObject) vehicles_[k].vehicle_status = kVehicleWithoutPlate;
        if (!plates_) return;
        for (size_t i = 0; i < plates_->size(); ++i) {
            const ParkingPlate& p = (*plates_)[i];
            if (p.confidence <= kMinPlateConfidence || calc_plate_score(p.y, p.text, remote_) <= kMinPlateScore)
                continue;
            for (int k = 0; k < count_; ++k) {
                ParkingLotResultRecord& v = vehicles_[k];
                if (v.vehicle_status == kOtherObject || !Holds(v, p)) continue;
                if (v.vehicle_status != kVehicleWithPlate || better_plate(v, p)) {
                    v.vehicle_status = kVehicleWithPlate;
                    v.plate_x = p.x;
                    v.plate_y = p.y;
                    v.plate_width = p.width;
                    v.plate_height = p.height;
                    v.plate_reading_index = int32_t(i);
                }
                break;
            }
        }
        if (debug_)
            for (int k = 0; k < count_; ++k)
                if (vehicles_[k].vehicle_status == kVehicleWithPlate) cv::rectangle(*debug_, VehicleBox(vehicles_[k]), kCyan, 2);
    }

    // One bound slot (lock held on entry and on return).
    void visit(int index, HeldLock& lock) {
        DetectParkingLotAreaInfo& slot = cam_.parking_slots[size_t(index)];
        const uint64_t now = platform::GetTickCount64();
        const ParkingLotResultRecord* found = search(slot);
        if (found) {
            if (slot.overlap_state) {
                SlotLog(kLeaveOverlap, slot.area_id, camera_);
                slot.overlap_state = false;
                if (ImageProcessingAreaInfo* a = area(slot.area_id)) a->area_overlap_highlight = false;
                if (slot.slot_occupied) slot.best_plate_confidence = reread_marker;
            }
            if (!slot.slot_occupied)
                enter(index, *found, now, lock);
            else
                stay(index, *found, lock);
        } else if (slot.slot_occupied) {
            gone_or_covered(index, now, lock);
        } else if (slot.last_vehicle_box.width > 0) {
            SlotLog(kNotFound, slot.area_id, camera_);
            slot.enter_timer_start = 0;
            slot.reset_last_obj_rect();
        } else {
            slot.enter_timer_start = 0;
        }
    }

    void draw_vehicles_without_plate() {
        if (!debug_) return;
        for (int k = 0; k < count_; ++k)
            if (vehicles_[k].vehicle_status != kVehicleWithPlate) cv::rectangle(*debug_, VehicleBox(vehicles_[k]), kBlue, 2);
    }

private:
    // Replaces a held plate when the new one lies far lower, or its right edge nearer the
    // vehicle's middle.
    static bool better_plate(const ParkingLotResultRecord& v, const ParkingPlate& p) {
        if (p.y > v.plate_y + kLowerPlatePx) return true;
        const int64_t middle = int64_t(v.x) + v.width / 2;
        return std::llabs(int64_t(p.x) + p.width - middle) < std::llabs(int64_t(v.plate_x) + v.plate_width - middle);
    }

    // The first large-enough vehicle with a plate whose corner lies in the slot; while the slot is
    // free it also times the vehicle's stand for the entry wait.
    const ParkingLotResultRecord* search(DetectParkingLotAreaInfo& slot) {
        const ParkingLotResultRecord* found = nullptr;
        for (int k = 0; k < count_; ++k) {
            const ParkingLotResultRecord& v = vehicles_[k];
            if (v.vehicle_status != kVehicleWithPlate) continue;
            if (v.width < slot.min_vehicle_width && v.height < slot.min_vehicle_height) continue;
            const bool inside = slot.contains_plate(v.plate_x, v.plate_y, v.plate_width, v.plate_height);
            if (debug_) cv::rectangle(*debug_, PlateBox(v), inside ? kBlue : kRed, 2);
            if (inside && !found) found = &v;
        }
        if (found && !slot.slot_occupied) {
            SlotBox& last = slot.last_vehicle_box;
            const int32_t tol = slot.position_tolerance_px;
            if (last.width == 0) last = {found->x, found->y, found->width, found->height};
            if (last.x < found->x - tol || last.x > found->x + tol || last.y < found->y - tol || last.y > found->y + tol)
                slot.enter_timer_start = 0;
            last = {found->x, found->y, found->width, found->height};
        }
        return found;
    }

    void enter(int index, const ParkingLotResultRecord& v, uint64_t now, HeldLock& lock) {
        DetectParkingLotAreaInfo& slot = cam_.parking_slots[size_t(index)];
        if (slot.enter_timer_start == 0) slot.enter_timer_start = now;
        if (!Elapsed(now, slot.enter_timer_start, slot.enter_seconds)) return;
        SlotLog(kCarEnter, slot.area_id, camera_);
        slot.reset_status();
        slot.slot_occupied = true;
        slot.enter_notified = true;
        slot.entry_time_ticks = LocalNowTicks();
        slot.plate_box = {v.plate_x, v.plate_y, v.plate_width, v.plate_height};
        if (ImageProcessingAreaInfo* a = area(slot.area_id)) a->area_highlight = true;
        const Noted noted = note(slot);
        const cv::Rect box = VehicleBox(v);
        const int32_t reading = v.plate_reading_index;
        lock.leave();
        float conf = 0;
        std::shared_ptr<CSWrapperReturnResult> answer = report_entry(noted, box, reading, conf);
        lock.enter();
        if (answer->boolValue)
            if (DetectParkingLotAreaInfo* s = still(index, noted)) s->best_plate_confidence = conf;
    }

    void stay(int index, const ParkingLotResultRecord& v, HeldLock& lock) {
        DetectParkingLotAreaInfo& slot = cam_.parking_slots[size_t(index)];
        if (!slot.enter_notified) {
            slot.enter_notified = true;
            if (ImageProcessingAreaInfo* a = area(slot.area_id)) a->area_highlight = true;
        }
        slot.overlap_timer_start = 0;
        slot.leave_timer_start = 0;
        const float best = slot.best_plate_confidence, wanted = slot.min_plate_score;
        if (!(best < wanted || best == 0)) {
            if (best == reread_marker) slot.best_plate_confidence = 0;
            return;
        }
        const Noted noted = note(slot);
        const cv::Rect box = VehicleBox(v);
        const int32_t reading = v.plate_reading_index;
        lock.leave();
        float conf = 0;
        std::optional<std::string> text = detect_plate(frame_, camera_, remote_, lpr_, *plates_, reading, conf);
        std::shared_ptr<CSWrapperReturnResult> answer;
        if (conf >= wanted && conf > best) answer = raise_entry(noted, box, text, conf);
        lock.enter();
        if (!answer || !(answer->boolValue || answer->boolValue2)) return;
        DetectParkingLotAreaInfo* s = still(index, noted);
        if (!s) return;
        if (!answer->boolValue2) {
            s->best_plate_confidence = conf;
            return;
        }
        s->reset_for_car_leave();
        clear_highlights(s->area_id);
        lock.leave();
        RaiseClientEvent(PARKING_LOT_LISTEN_CHECKOUT_CAMERA, ClientObject(), ClientObject::Box<int64_t>(noted.area_id),
                         camera_, kListenVehicleGone);
        lock.enter();
    }

    void gone_or_covered(int index, uint64_t now, HeldLock& lock) {
        DetectParkingLotAreaInfo& slot = cam_.parking_slots[size_t(index)];
        const ParkingLotResultRecord* cover = nullptr;
        if (slot.plate_box.width > 0)
            for (int k = 0; k < count_ && !cover; ++k)
                if (Covers(vehicles_[k], slot.plate_box)) cover = &vehicles_[k];
        if (cover) {
            if (debug_) cv::rectangle(*debug_, VehicleBox(*cover), kWhite, 4);
            slot.leave_timer_start = 0;
            if (slot.overlap_state) return;
            if (slot.overlap_timer_start == 0) slot.overlap_timer_start = now;
            if (!Elapsed(now, slot.overlap_timer_start, slot.overlap_seconds)) return;
            SlotLog(kEnterOverlap, slot.area_id, camera_);
            slot.overlap_state = true;
            slot.overlap_timer_start = 0;
            if (ImageProcessingAreaInfo* a = area(slot.area_id)) a->area_overlap_highlight = true;
            return;
        }
        if (slot.overlap_state) {
            SlotLog(kLeaveOverlap, slot.area_id, camera_);
            slot.overlap_state = false;
            if (ImageProcessingAreaInfo* a = area(slot.area_id)) a->area_overlap_highlight = false;
        }
        slot.overlap_timer_start = 0;
        if (slot.leave_timer_start == 0) slot.leave_timer_start = now;
        if (!Elapsed(now, slot.leave_timer_start, slot.leave_seconds)) return;
        SlotLog(kCarLeave, slot.area_id, camera_);
        slot.reset_for_car_leave();
        clear_highlights(slot.area_id);
        auto record = std::make_shared<ParkingLotEventRecord>();
        record->area_id = uint64_t(slot.area_id);
        record->entry_time = uint64_t(slot.entry_time_ticks);
        record->image = JpegText(frame_);
        record->tick = platform::GetTickCount64();
        lock.leave();
        RaiseClientEvent(PARKING_LOT, ClientObject::Of(record), ClientObject::Of(std::make_shared<CSWrapperReturnResult>()),
                         camera_, int32_t(PARKING_LOT_STATUS_ENUM::LEAVE));
        lock.enter();
    }

    // What identifies a slot's stay across an unlocked window.
    struct Noted {
        int64_t area_id;
        uint32_t binding_serial;
        int64_t entry_time_ticks;
    };
    static Noted note(const DetectParkingLotAreaInfo& s) { return {s.area_id, s.binding_serial, s.entry_time_ticks}; }

    // The slot when it is still the one noted and still holds its vehicle; else none, with a line.
    DetectParkingLotAreaInfo* still(int index, const Noted& n) {
        DetectParkingLotAreaInfo& s = cam_.parking_slots[size_t(index)];
        if (s.area_id == n.area_id && s.binding_serial == n.binding_serial && s.slot_occupied) return &s;
        SlotLog(kAnswerDropped, n.area_id, camera_);
        return nullptr;
    }

    // The plate of an entry read and reported (lock not held).
    std::shared_ptr<CSWrapperReturnResult> report_entry(const Noted& n, const cv::Rect& box, int32_t reading, float& conf) {
        std::optional<std::string> text = plates_ ? detect_plate(frame_, camera_, remote_, lpr_, *plates_, reading, conf)
                                                  : std::nullopt;
        return raise_entry(n, box, text, conf);
    }

    std::shared_ptr<CSWrapperReturnResult> raise_entry(const Noted& n, const cv::Rect& box,
                                                       const std::optional<std::string>& text, float conf) {
        auto record = std::make_shared<ParkingLotEventRecord>();
        std::string plate;
        SplitReading(text, remote_, plate, record->extra);
        record->plate = plate;
        record->confidence = conf;
        record->area_id = uint64_t(n.area_id);
        record->entry_time = uint64_t(n.entry_time_ticks);
        cv::Mat scene = frame_.clone();
        if (!scene.empty()) cv::rectangle(scene, box, kBlue, 2, cv::LINE_8);
        record->image = JpegText(scene);
        record->tick = platform::GetTickCount64();
        auto answer = std::make_shared<CSWrapperReturnResult>();
        RaiseClientEvent(PARKING_LOT, ClientObject::Of(record), ClientObject::Of(answer), camera_,
                         int32_t(PARKING_LOT_STATUS_ENUM::ENTER));
        return answer;
    }

    ImageProcessingAreaInfo* area(int64_t id) {
        for (int i = 0; i < cam_.area_count && i < int(cam_.area_infos.size()); ++i)
            if (cam_.area_infos[size_t(i)].area_id == id) return &cam_.area_infos[size_t(i)];
        return nullptr;
    }
    void clear_highlights(int64_t id) {
        if (ImageProcessingAreaInfo* a = area(id)) a->area_highlight = a->area_overlap_highlight = false;
    }

    static constexpr int32_t kListenVehicleGone = 4;

    DetectResultCameraData& cam_;
    const cv::Mat& frame_;
    const ParkingPlateList* plates_;
    ParkingLotResultRecord* vehicles_;
    const int count_;
    cv::Mat* debug_;
    const int32_t camera_;
    const bool remote_, lpr_;
};

}  // namespace

void DetectResultCameraData::detect_parking_lot_proc() {
    const auto started = std::chrono::steady_clock::now();
    parking_pass_tick = platform::GetTickCount64();
    ++parking_passes;
    const int32_t cam = camera_index.load();
    try {
        const cv::Mat& frame = parking_frame;
        std::array<int32_t*, kMaxParkingRecords> blocks{};
        {
            SmartLocker l(main_lock);
            const uint64_t now = platform::GetTickCount64();
            for (auto& slot : parking_slots)
                if (slot.slot_configured) slot.last_pass_tick = now;
            if (parking_result_blocks.size() < size_t(kMaxParkingRecords)) parking_result_blocks.resize(kMaxParkingRecords);
        }
        for (int k = 0; k < kMaxParkingRecords; ++k) blocks[size_t(k)] = reinterpret_cast<int32_t*>(&parking_result_blocks[size_t(k)]);

        std::optional<ParkingPlateList> plates;
        {
            std::optional<SmartLocker> engine;
            if (api) engine.emplace(api->engine_lock);
            plates = parking_plates::ReadFrame(frame);
        }
        // The module is a peer loaded at run time: its count is not taken beyond the blocks.
        const int n = detect_parking_lot_entry
                          ? std::clamp<int>(detect_parking_lot_entry(frame, cam, blocks.data()), 0, kMaxParkingRecords)
                          : 0;

        const bool debug = GlobalProvider::IsDebugCamera(cam);
        cv::Mat view;
        if (debug) view = frame.clone();  // never drawn into the frame: its images go to the client
        ParkingPass pass(*this, frame, plates ? &*plates : nullptr, parking_result_blocks.data(), n, debug ? &view : nullptr);
        pass.give_plates();
        HeldLock lock(main_lock);
        for (int i = 0; i < kParkingSlotCount; ++i)
            if (parking_slots[size_t(i)].slot_configured) pass.visit(i, lock);
        if (debug) {
            pass.draw_vehicles_without_plate();
            cv::Mat small;
            cv::resize(view, small, kDebugViewSize, 0, 0, cv::INTER_LINEAR);
            lock.leave();
            DebugWindows().show(kDebugWindow, small, 5);
        }
    } catch (const std::exception& e) {
        ZLOG(std::string(e.what()) + "\n");
    } catch (...) {
        ZLOG("Critical unknown exception");
    }
    parking_pass_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}
