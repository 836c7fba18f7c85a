// Floor 3, analytics/ (includes platform, base, image_processing).
// The analytics record of one camera: its areas, its detection results and tracks, the frame slots
// and the worker threads. ImageProcessing_API keeps one per camera id and hands it every live
// frame through push_detect.
//
// Threads: the player's thread runs push_detect; the detection thread runs detect and the area
// rules. Every thread is started by init (or the face and parking starters), gets a stop request
// from destroy or request_stop and is joined by destroy or join_threads; thread_lock serialises
// those starts and joins, so a thread is never started twice or forgotten.
//
// Locks, in this order only: the binding's area_lock, its engine_lock, main_lock. main_lock guards
// the areas, the results, the tracks and triggers, detection_frame with new_frame_pending, and
// the drawing into the player's frame, and the parking slots; the parking pass lets go of it
// around its plate readings and client callbacks. The module's detect runs without any lock.
// face_lock and parking_lock guard their slots and are never held with another lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "ImageProcessingModule.h"
#include "analytics/DetectParkingLotAreaInfo.h"
#include "analytics/ImageProcessingAreaInfo.h"
#include "analytics/ObjectTracks.h"
#include "platform/MyCriticalSection.h"

class ImageProcessing_API;

class DetectResultCameraData {
public:
    explicit DetectResultCameraData(ImageProcessing_API* api = nullptr);
    ~DetectResultCameraData();
    DetectResultCameraData(const DetectResultCameraData&) = delete;
    DetectResultCameraData& operator=(const DetectResultCameraData&) = delete;

    // One live frame; true when boxes or shapes were drawn into its pixels. Throws
    // std::runtime_error("Start image processing thread fail!") when the detection thread cannot
    // be started.
    bool push_detect(cv::Mat mat);
    void init();
    static int DetectThreadProc(void* _pcontext);
    void detect_proc();
    void analysis_proc();
    // The module's raw blocks as results with stable identities; num in: blocks, out: results kept.
    std::vector<YoloDetectResult> convert_detect_results_to_obj(int& num);
    // Stops and joins the record's threads; with isDestroyYolo the module's object detector of the
    // camera is unloaded afterwards.
    void destroy(bool isDestroyYolo);
    // The two halves of destroy without the detector: release stops every camera at once.
    void request_stop();
    void join_threads();
    bool has_threads();

    // The area rules for one result (main_lock held by the caller).
    bool track(YoloDetectResult& r);
    void enter_area(ImageProcessingAreaInfo& area, YoloDetectResult& r);
    void leave_area(ImageProcessingAreaInfo& area, YoloDetectResult& r);
    void cross_line(ImageProcessingAreaInfo& area, YoloDetectResult& r);
    bool has_trigger_enter_event(int32_t trackId, int64_t areaId);
    bool has_trigger_leave_event(int32_t trackId, int64_t areaId);
    bool has_trigger_crossline_event(int32_t trackId, int64_t areaId);

    // Drawing on the player's frame (main_lock held); true when something was drawn.
    bool draw_boxs(cv::Mat& mat);
    bool draw_va_shapes(cv::Mat& mat);
    // The face worker: started once by push_detect (throws std::runtime_error("Start face
    // processing thread fail!") when the thread cannot be started); every face period one pass
    // over the latest frame, one DETECT_FACE event per face.
    void init_face_detector();
    static int DetectFaceThreadProc(void* context);
    void detect_face_proc();
    // The parking worker: binding of the slots to the parking polygons (after every change of the
    // areas), the client's checkout of a slot, and the thread (throws std::runtime_error("Start
    // parking lot processing thread fail!")) that runs the parking pass every parking period.
    void update_detect_parking_lot();
    void update_parking_lot_checkout_area(int64_t areaId);
    void init_parking_lot_detector();
    static int DetectParkingLotThreadProc(void* context);
    void detect_parking_lot_proc();

    // No areas and no analytics flags (main_lock held).
    void clear_areas();
    // The tracks, triggers and raw blocks, made once.
    void make_buffers();
    // Resets, in every track, the state byte of each position whose area changed (old_ids: the
    // area ids by position before the areas were rebuilt). main_lock held.
    void forget_changed_area_states(const std::array<int64_t, kTrackedAreaSlots>& old_ids);

    ImageProcessing_API* api;
    std::atomic<int32_t> camera_index{-1};
    std::atomic<uint64_t> last_detection_tick{0};
    std::atomic<uint64_t> last_handover_tick{0};
    std::atomic<uint64_t> detections_done{0};  // detect calls that gave results (tools read it)
    std::atomic<int32_t> handover_interval_ms{200};
    int32_t detection_count = 0;
    std::vector<YoloDetectResult> detection_results;
    std::vector<ImageProcessingAreaInfo> area_infos;
    int16_t area_count = 0;
    std::atomic<bool> object_analytics_enabled{false};
    std::atomic<bool> face_enabled{false};
    std::atomic<bool> parking_enabled{false};
    std::vector<TrackResult> track_results;
    int16_t next_track_index = 0;
    std::vector<TriggerEventTrackInfo> trigger_infos;
    int16_t next_trigger_index = 0;
    MyCriticalSection main_lock{4000};
    cv::Mat detection_work_frame;
    cv::Mat detection_frame;
    std::atomic<bool> new_frame_pending{false};
    std::atomic<bool> new_results_pending{false};
    std::atomic<bool> draw_shapes_enabled{false};
    std::atomic<bool> tracking_enabled{false};
    std::atomic<bool> useOtherServerVA{false};
    std::atomic<bool> useLPRServer{false};
    std::atomic<int32_t> face_period_ms{5000};
    std::atomic<int32_t> parking_period_ms{5000};
    zelmor_image_processing::detect_fn detect_entry = nullptr;
    zelmor_image_processing::detect_face_fn detect_face_entry = nullptr;
    zelmor_image_processing::detect_parking_lot_fn detect_parking_lot_entry = nullptr;
    std::atomic<bool> camera_paused{false};
    std::atomic<bool> detection_thread_running{false};
    std::atomic<bool> detection_started{false};
    std::vector<zelmor_image_processing::ObjectResultRecord> raw_result_blocks;
    std::thread detection_thread;
    MyCriticalSection face_lock{4000};
    std::atomic<bool> face_frame_pending{false};
    cv::Mat face_frame;
    std::atomic<bool> face_thread_running{false}, face_started{false};
    std::thread face_thread;
    MyCriticalSection parking_lock{4000};
    std::atomic<bool> parking_frame_pending{false};
    cv::Mat parking_frame;
    std::atomic<bool> parking_thread_running{false}, parking_started{false};
    std::thread parking_thread;
    // The face module's outputs, made at the first pass with a face job and kept.
    std::vector<std::vector<char>> face_image_buffers, face_text_buffers;
    std::vector<zelmor_image_processing::ParkingLotResultRecord> parking_result_blocks;  // made at the first binding
    std::array<DetectParkingLotAreaInfo, kParkingSlotCount> parking_slots{};
    std::atomic<uint64_t> parking_passes{0};      // parking passes run, and the tick of the last one
    std::atomic<uint64_t> parking_pass_tick{0};   // (tests and tools read them)
    std::atomic<uint64_t> parking_pass_us{0};     // how long the last finished pass took, microseconds

private:
    // One thread loop of a worker: every period (read anew each turn), unless paused, the pass
    // over the frame in the worker's slot when one is there.
    void run_worker(std::atomic<bool>& running, std::atomic<int32_t>& period, MyCriticalSection& lock,
                    std::atomic<bool>& pending, void (DetectResultCameraData::*pass)());
    // The start of a worker's thread, once until destroy: its module function resolved by name
    // (missing: missingText on standard output and no thread), then its thread.
    template <class F>
    void start_worker(std::atomic<bool>& enabled, std::atomic<bool>& started, std::atomic<bool>& running,
                      std::thread& thread, F& entry, const char* exportName, const char* missingText,
                      const char* refusedText, int (*proc)(void*));
    bool has_trigger_event(int32_t trackId, int64_t areaId, bool TriggerEventTrackInfo::*fired);
    // A copy of the frame into a worker's slot unless the slot still holds one.
    static void offer_frame(MyCriticalSection& lock, std::atomic<bool>& pending, cv::Mat& slot, const cv::Mat& mat);
    TrackResult* find_or_make_track(int32_t trackId, int32_t classId);
    void merge_identities(std::vector<YoloDetectResult>& list, YoloDetectResult& result);

    // Asked of every thread of the record; a thread checks it under main_lock before it runs.
    std::atomic<bool> stop_requested{false};
    std::mutex thread_lock;
    std::vector<int32_t*> raw_pointers;
};
