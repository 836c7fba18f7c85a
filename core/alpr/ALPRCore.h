// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The plate-recognition core: frame intake, the twelve plate-recognition slots, the detection
// image store, the reading of frame batches, the plate tracks and the reading worker.
//
// Monitors (re-entrant, process-wide, reached through AlprStore), outermost first:
//   globalLock           batchQueue, va_processing_time, lowQueueCount, the write of
//                        isRunningLocalVA, every slot's isWaitDetecting; never held with the others.
//   setDetectResultLock  the tracks of every slot (plateResults, counts, flags, lastSendTime);
//                        vaDetectGlobalLock or vaAnalyticsLock may be taken inside it.
//   vaDetectGlobalLock   the detection image store; innermost.
//   vaAnalyticsLock      the analysis queue.
// Each slot's settings (written by set_cam_data) are guarded by the slot's settingsLock, which the
// worker holds for the whole read of a batch of that slot; it is taken before any monitor.
#pragma once

#include <optional>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "alpr/AnalyticsALPRResult.h"
#include "platform/Platform.h"
#include "alpr/AnalyzeResult.h"
#include "alpr/COMMON_COST.h"
#include "alpr/StageTimes.h"
#include "base/BgrConverter.h"

struct AVFrame;
class ALPRCore;
class DetectPlateResult;
struct ConvertOriginal;

// One frame: BGR image, an optional full-size copy taken before down-scaling, and whether it is the
// oldest frame of its batch.
class MatData {
public:
    MatData() = default;
    explicit MatData(cv::Mat img) : image(std::move(img)) {}
    cv::Mat image;
    std::unique_ptr<MatData> original;
    bool lightBalance = false;

    void release();
    // Replaces original with a deep copy of image.
    void copy();
};

// Three consecutive frames of one slot: [0] newest, [1] middle, [2] oldest (any may be missing).
class DetectMatBatch {
public:
    std::unique_ptr<MatData> frames[3];
    int32_t vaIndex = 0;
    // The slot's binding when the batch was made (ALPRCoreData::binding).
    int32_t binding = 0;
    // When the batch was queued (StageClockMicros).
    uint64_t queuedMicros = 0;

    void release();
    void clear(bool cleanMat2, bool cleanMat3);
};

// One stored detection image.
class DetectMatData {
public:
    cv::Mat image;
    int32_t matIndex = 0;
    int16_t useCount = 0;
};

// The reading calls the worker makes; the default goes to the plate engine wrapper. Tests install
// their own.
class PlateReader {
public:
    virtual ~PlateReader() = default;
    virtual bool AnalyzeFromMat(const cv::Mat& image) = 0;
    virtual bool AnalyzeFromMatNoise(const cv::Mat& image, bool isAutoLightBalance) = 0;
    virtual PlateReadings GetResult(const ConvertOriginal* convertOriginal) = 0;
};

// One VA slot.
class ALPRCoreData {
public:
    explicit ALPRCoreData(ALPRCore* owner, int32_t index);
    ~ALPRCoreData();
    ALPRCoreData(const ALPRCoreData&) = delete;
    ALPRCoreData& operator=(const ALPRCoreData&) = delete;

    // Written and read by the bound camera's thread only.
    int32_t lastFrameArea = 0;
    BgrConverter toBgr;
    std::atomic<int32_t> maxWidth{0};
    std::atomic<int32_t> maxHeight{0};
    std::unique_ptr<MatData> frames[3];

    int32_t detectionSessionId = 1;
    // Tracks, guarded by setDetectResultLock.
    AnalyzeResult plateResults[COMMON_COST::plateIndexSupport][COMMON_COST::maxAnalyzeResults];
    int32_t plateResultCount[COMMON_COST::plateIndexSupport] = {};
    int16_t plateMissCount[COMMON_COST::plateIndexSupport] = {};
    bool isPushedToAnalytics[COMMON_COST::plateIndexSupport] = {};

    // Settings, guarded by settingsLock.
    int32_t vaRectWidth = 0;
    int32_t vaRectHeight = 0;
    bool inMotionDirection = true;
    double cameraAngle = 0;
    double steep = 0;
    bool priorityEnter = true;
    std::atomic<bool> isDetecting{false};
    int32_t vaIndex = 0;
    int32_t cameraId = -1;
    // Raised when the slot is given to another camera: batches made before are that camera's and
    // are not read as the new one's.
    std::atomic<int32_t> binding{0};
    std::vector<cv::Rect> maskRects;
    int32_t maskRectCount = 0;
    bool useOtherServerVA = false;
    bool useLPRServer = false;
    uint64_t lastSendTime[COMMON_COST::plateIndexSupport] = {};
    bool enableMotionDirectionDetect = true;
    bool sendOriginalImageSize = false;
    bool autoLightBalance = false;
    bool enableAdvancedDetectPlate = false;
    std::atomic<bool> useAdvancedDetectPlate{false};
    std::atomic<bool> isBusy{false};
    std::atomic<bool> isWaitDetecting{false};

    std::recursive_mutex settingsLock;
    ALPRCore* core;

    bool is_full_mat() const;
    // Ends track plateIndex; with analytics it is handed to the analysis first, otherwise its
    // images are freed at once. Under setDetectResultLock.
    void reset(int32_t plateIndex, bool analytics);
    // Closes the plate session (CAMERA_MOTIONING 1 when one was open).
    void resetAll();
};

// One run of the plate-reading worker, shared by the core and that run's thread. The stop signal
// belongs to the run: a later run gets a fresh one, so a worker told to stop never starts again.
struct WorkerRun {
    std::atomic<bool> stop{false};
    // Set by the thread when the worker's procedure has returned.
    std::atomic<bool> exited{false};
};

// What the worker has done since the last reset_worker_stats: for benchmarks and diagnostics.
struct WorkerStats {
    uint64_t batchesQueued = 0;   // batches completed by push
    uint64_t batchesDropped = 0;  // oldest batches dropped unread because the queue was full
    uint64_t batchesStale = 0;    // batches not read because their slot went to another camera
    uint64_t batchesThinned = 0;  // batches read without their middle frame (backlog)
    uint64_t batchesRead = 0;     // batches taken by the worker
    uint64_t framesRead = 0;      // engine reads of the worker
    uint64_t readMicros = 0;      // time spent in those reads
    uint64_t queueMax = 0;        // longest queue seen by push
    StageSummary queueWait;       // from a batch's queuing to the worker taking it
    StageSummary batchRead;       // the reading of one batch (detect_local)
};

class ALPRCore {
public:
    ALPRCore();
    ~ALPRCore();
    ALPRCore(const ALPRCore&) = delete;
    ALPRCore& operator=(const ALPRCore&) = delete;

    // Starts the analysis thread and the plate-reading worker. Throws with "start local VA thread
    // fail!" when the worker cannot be started.
    void start_thread();
    // Stops and joins the worker and the analysis thread. A worker still busy after
    // workerStopLogMs is logged and waited for: no worker outlives its release.
    void release();
    void set_is_pause(bool isPause);
    bool is_wait_detecting(int vaIndex, bool isSet);

    // Frame intake from a live player: a decoded frame in processor memory, the camera's slot,
    // the plate-recognition rectangle in frame pixels and the player's extra-delay variable,
    // which the intake may overwrite with the current processing time.
    void push_avframe(const AVFrame* avFrame, int vaIndex, const cv::Rect& rect, int32_t* processingTime);
    cv::Mat convert_av_frame_to_mat_data(const AVFrame* frame, int index);
    void push(const cv::Mat& mat, int vaIndex, int32_t* processingTime);
    // Binds camera camId to slot vaIndex (rectangle in frame pixels, frame size); empties a slot.
    void set_cam_data(int vaIndex, int camId, const char* camName, const cv::Rect& vaProcessingShapeRect,
                      int imWidth, int imgHeight);
    void reset_cam_data(int vaIndex);

    void set_recognition_result_from_other_server(int vaIndex, const char* plate, float confidence,
                                                  int detectionIndex, int plateIndex, int detectedSessionId,
                                                  int score3, bool isLowConf, bool notFoundPlate, int16_t px,
                                                  int16_t py);
    bool allow_merge_jp_plate_result(int vaIndex, int detectionSessionId);

    // The worker: the thread procedure of one run.
    static int LocalVAThreadProc(ALPRCore* context, WorkerRun& run);
    void detect_local(std::unique_ptr<DetectMatBatch> batch, int vaIndex);
    void auto_calc_va_processing_time();
    static int32_t calc_min_va_processing_time();

    // Reading frames.
    PlateReadings analyze_first(MatData* matData, ALPRCoreData* mData);
    void analyze(MatData* matData, ALPRCoreData* mData);
    // The steps both share: the full-size copy, the debug view, masking and down-scaling, then
    // the advanced detector or the engine (light-balanced for an older frame that asks for it).
    PlateReadings read_frame(MatData* matData, ALPRCoreData* mData, bool newest);

    // Tracks.
    void check_and_push_to_analytics(ALPRCoreData* matData);

    // Detection image store, under vaDetectGlobalLock.
    DetectMatData* push_detect_mat(MatData* matData);
    cv::Mat get_detect_mat(int32_t index);
    void remove_detect_mat(int32_t matIndex);
    void clean_detect_mat(int32_t matIndex);
    // The use count of image matIndex (0 when there is none); one more use of entry.
    int16_t detect_mat_use_count(int32_t matIndex);
    void add_detect_mat_use(DetectMatData* entry);

    // The advanced plate detector, a module loaded at run time from the base folder (see
    // AdvancedDetectPlate.cpp). init runs on a binding player's thread, one at a time
    // (isAdvancedInitializing); detection on the worker thread, for slots with
    // useAdvancedDetectPlate only.
    PlateReadings advanced_detect_plate(const cv::Mat& image, MatData* matData);
    bool init_advanced_image_processing();

    // Outside recognition, under setDetectResultLock. A new reading of a track (entry, the last of
    // its track) is sent when its track allows it (throttled per track).
    void push_to_lpr_server(AnalyzeResult* entry, ALPRCoreData* mData);
    void send_to_other_server_va(AnalyzeResult* entry, ALPRCoreData* mData);
    // At hand-over: sends up to a few unsent readings of the copy resultData (marking them in the
    // copy); true when afterwards some reading of the copy waits for an answer.
    bool check_and_send_to_lpr_server(ALPRCoreData* mData, AnalyticsResultData& resultData, int16_t resultQueueSize);
    bool check_and_send_to_other_server_va(ALPRCoreData* mData, AnalyticsResultData& resultData,
                                           int16_t resultQueueSize);
    // The hand-over step that push runs for a copy of a track of mData.
    AnalyticsALPRResult::SendStep outside_send_step(ALPRCoreData* mData);
    // Crops reading r's stored image (or takes all of it), marks r as waiting under the next
    // request id and raises DETECT_PLATE_BY_LPR_SERVER (lprServer) or
    // DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA. False, r unmarked, when there is nothing to send.
    bool send_plate_image(AnalyzeResult& r, ALPRCoreData* mData, bool lprServer);
    void show_debug_frame(MatData* matData, ALPRCoreData* mData);
    void show_debug_result(const PlateReadings& results, ALPRCoreData* mData, MatData* newest);
    void show_traces(ALPRCoreData* mData, int32_t matIndex);

    // Creates the twelve slots when they do not exist yet.
    void create_slots();
    ALPRCoreData* slot(int vaIndex) const;
    // The readings go through reader (nullptr: the plate engine wrapper).
    void set_plate_reader(PlateReader* reader) { plateReader.store(reader); }

    // Counts for tests and tools.
    size_t batch_queue_size();
    size_t detect_mat_count();
    int32_t get_va_processing_time();
    WorkerStats worker_stats() const;
    void reset_worker_stats();
    // Counts one engine read of the worker that took micros.
    void note_read(uint64_t micros);

    // How the worker thread is made (tests replace it to refuse).
    std::function<bool(std::thread&, std::function<void()>)> threadStarter;
    // The worker's pause after a batch when no other waits (tests count them); unset, the worker
    // waits that long for the next batch (a queued batch or a release ends the wait).
    std::function<void(uint32_t)> workerPause;
    // The longest wait on an empty queue before the worker makes its next pass (a queued batch
    // ends it at once).
    std::atomic<uint32_t> emptyQueueWaitMs{35};
    // How long release waits for the worker before it logs that the worker is late (it then
    // goes on waiting).
    std::atomic<uint32_t> workerStopLogMs{10'000};

    // The binding of the advanced detector. detectPlateEntry is published (release) before
    // isAdvancedReady and any slot's useAdvancedDetectPlate are set, so a worker that sees either
    // flag also sees the entry point.
    using DetectPlateFunction = int32_t (*)(cv::Mat*, DetectPlateResult*);
    std::atomic<bool> isAdvancedInitTried{false};
    std::atomic<bool> isAdvancedGpuFailed{false};
    // The client was asked to download the module's files and has not reported them yet.
    std::atomic<bool> isWaitingAdvancedDownload{false};
    std::atomic<DetectPlateFunction> detectPlateEntry{nullptr};

    bool threads_running() const { return isRunningLocalVA.load(); }
    // No worker thread is running (none was started, or the last one has ended).
    bool worker_exited();

    std::atomic<bool> isStarted{false};
    int32_t nextMatIndex = 1;
    int16_t lowQueueCount = 0;
    std::list<std::unique_ptr<DetectMatData>> detectMats;
    std::deque<std::unique_ptr<DetectMatBatch>> batchQueue;
    std::atomic<bool> isAdvancedReady{false};
    std::atomic<bool> isAdvancedInitializing{false};
    std::unique_ptr<ALPRCoreData> vaData[COMMON_COST::maxCameraVASupport];
    AnalyticsALPRResult analyticsALPRResult;
    int32_t detectionRequestCounter = 1;
    std::atomic<bool> isPauseLocalVA{false};
    std::atomic<bool> isRunningLocalVA{false};
    std::thread localVAThread;
    int32_t va_processing_time = 80;
    int32_t detectionSessionCounter = 1;
    std::string baseDirectory;
private:
    // Waits up to ms for run's stop, or (unless onlyStop) for a batch queued after the serial
    // `seen` of queued_serial.
    void worker_wait(WorkerRun& run, uint32_t ms, uint64_t seen, bool onlyStop);
    uint64_t queued_serial();
    // Tells a waiting worker that a batch was queued (or that it should look at its run again).
    void wake_worker(bool batchQueued);
    std::shared_ptr<WorkerRun> workerRun;  // the current run, under threadLock
    std::mutex wakeMutex;
    std::condition_variable workerWake;
    uint64_t queuedSerial = 0;  // batches queued so far, under wakeMutex

    struct StatCounters {
        std::atomic<uint64_t> batchesQueued{0}, batchesDropped{0}, batchesStale{0}, batchesThinned{0}, batchesRead{0},
            framesRead{0}, readMicros{0}, queueMax{0};
        StageTimes queueWait, batchRead;
    };
    StatCounters stats_;
    PlateReader& reader();
    std::atomic<PlateReader*> plateReader{nullptr};
    std::mutex threadLock;  // start_thread and release of the worker
};

// Waits while the worker reads a batch of mData's slot (at most 10 s).
void WaitWhileBusy(ALPRCoreData* mData);

// Text rules of the readings.
void resize_mat(ALPRCoreData* mData, cv::Mat& mat);
cv::Mat draw_mask(const cv::Mat& mat, ALPRCoreData* mData);
// Frees results when they open no session.
bool valid_analyze_result(ALPRCoreData* mData, PlateReadings& results);
void format_vn_plate(AnalyzeResult* res, ALPRCoreData* mData);
int32_t calc_score3(int16_t y, int16_t w, int16_t h, const char* licensePlate, bool isJPPlate);
bool is_plate_number(const char* plate, float conf);
int32_t count_sub_string(const char* str, const char* subStr);

// Tracks.
void set_analyze_result(PlateReadings results, ALPRCoreData* mData, DetectMatData* detectMatData);
int16_t group_analyze_result(PlateReadings& results, ALPRCoreData* mData);
void calc_plate_index_result(PlateReadings& results, ALPRCoreData* mData);
bool is_need_push_to_analytics(ALPRCoreData* mData, int32_t plateIndex);

// Scores of the vote over client readings (any record with isVN, y, licensePlate and
// licensePlateSearch as text).
namespace alpr_detail {
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline int TrailingDigits(const std::string& s) {
    int n = 0;
    for (auto it = s.rbegin(); it != s.rend() && IsDigit(*it); ++it) ++n;
    return n;
}
inline const char* CStr(const std::string& s) { return s.c_str(); }
inline const char* CStr(const char* s) { return s ? s : ""; }
inline const char* CStr(const std::optional<std::string>& s) { return s ? s->c_str() : ""; }
}  // namespace alpr_detail

template <class R>
int32_t calc_score2(const R& analyzeResult, int16_t w, int16_t h, bool isUseOtherServerVA) {
    if (analyzeResult.isVN) return 10;
    std::string search = alpr_detail::CStr(analyzeResult.licensePlateSearch);
    if (isUseOtherServerVA) return calc_score3(analyzeResult.y, w, h, search.c_str(), true);
    if (analyzeResult.y == 0 || search.size() < 3 || w < 5 || h < 2) return 0;
    return alpr_detail::TrailingDigits(search) >= 2 ? 6 : 0;
}

template <class List>
int32_t calc_score(const List& analyzeResultCSList, bool isUseOtherServerVA) {
    using namespace alpr_detail;
    int32_t score = 0;
    for (const auto& item : analyzeResultCSList) {
        const auto& r = [](const auto& v) -> const auto& {
            if constexpr (requires { *v; v->isVN; }) return *v; else return v;
        }(item);
        std::string s = CStr(r.licensePlateSearch);
        if (s.size() < 3) continue;
        if (IsDigit(s[0]) && IsDigit(s[1]) && IsLetter(s[2])) score += 10;
        else if (IsDigit(s[0]) && IsLetter(s[1])) score += 5;
        if (isUseOtherServerVA) {
            std::string p = CStr(r.licensePlate);
            for (char c : p) if (IsDigit(c)) score += 5;
        } else {
            int digits = 0;
            for (char c : s) if (IsDigit(c)) ++digits;
            if (s.size() >= 4 && digits >= 4) {
                int t = TrailingDigits(s);
                score += t >= 4 ? 30 : (t == 3 ? 10 : 5);
            }
        }
    }
    return score;
}

extern ALPRCore alprCoreGlobal;
extern ALPRCore* const alprCore;
extern "C" ALPRCore* GetALPRCoreGlobalObject();
