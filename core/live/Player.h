// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// One camera's live stream: opens it, decides between hardware and processor decoding, builds
// the decoder, runs the read loop on the client's play thread and releases everything when the
// loop ends; answers window updates, stop and the health checks from other client threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "base/BgrConverter.h"
#include "live/DecoderStreamInfo.h"
#include "live/StoreAccess.h"
#include "live/StreamRecords.h"
#include "platform/MyCriticalSection.h"
#include "record/RecordCamInfoResult.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
class RecordCamera;

// Play results of run().
enum PlayerRunResult : int32_t { RUN_ENDED = 0, RUN_FAILED = 1, RUN_ALREADY_RUNNING = 8 };

// The step a player is in, kept in `lastLine` as each step begins and written into resume's log
// entry, so that the log of a player that stopped answering says where it was.
enum PlayerStep : int32_t {
    STEP_PLAY = 100,                // play: the call's settings
    STEP_RESUME_FORCE_STOP = 210,   // resume: stopping the stream that still runs
    STEP_RESUME_RUN = 220,          // resume: playing again
    STEP_RUN_OPEN = 300,            // run: opening the stream
    STEP_RUN_INIT_DECODER = 310,    // run: the camera's settings, the decoder and the video stream
    STEP_RUN_CHOOSE_DECODER = 320,  // run: hardware or processor decoding, the decoder built
    STEP_RUN_REGISTER = 330,        // run: the recorder and plate recognition told of the stream
    STEP_RUN_READ = 340,            // run: the read loop and its end
    STEP_UPDATE_HANDLE = 400,       // update_handle
    STEP_RELEASE = 500,             // release
    STEP_OPEN_STREAM = 600,         // open_video_stream
    STEP_READ_START = 700,          // read loop: the connection events, before the first packet
    STEP_READ_PACKET = 710,         // read loop: reading a packet, and an audio packet's hand-offs
    STEP_DECODE = 720,              // read loop: decoding a video packet and recording it
    STEP_NEW_WINDOW = 730,          // read loop: the decoder rebuilt for a new window
    STEP_FRAME = 740,               // read loop: analytics, and drawing on the graphics adapter
    STEP_PROCESSOR_FRAME = 750,     // read loop: plate recognition and drawing with the processor
};

// The recorder flags the player sets; each change is handed on to the camera's recorder.
struct RecorderFlags {
    int32_t cameraId = 0;
    std::atomic<bool> enableMotionRecord{false};
    std::atomic<bool> enableRecordCamera{false};
    std::atomic<bool> isRecording{false};
};

// The inputs of the choice between hardware and processor decoding.
struct GpuDecisionInput {
    bool useGPU = true;
    bool isForceCPU = false;
    int32_t vaIndex = -1;
    bool isSupportLPR = true;
    bool forceGPU = false;
    bool isSupportImageProcessing = false;
    int imageProcessingShapes = 0;
    bool isEnableAudio = false;
    bool isVP9 = false;
    bool enableDetectPlate = false;
};
// True for hardware decoding.
bool DecideUseGPU(const GpuDecisionInput& in);

// The plate-recognition rectangle in frame pixels for a w x h stream. A shape whose rectangle
// would be empty (it starts at or beyond the right or bottom edge) gives the default band.
VAProcessingRect ComputeVAProcessingRect(const std::optional<live::VAShapeRect>& shape, int w, int h, int areaTop);

// The interrupt state of one input: the read-start tick and the player whose stop ends waits.
struct InputInterrupt {
    std::atomic<uint32_t> readStartTick{0};
    const std::atomic<bool>* running = nullptr;
};
// 1 aborts the blocking FFmpeg operation: more than 5000 ms since the read-start tick, or the
// player was stopped.
int FFInterruptCallback(void* ctx);

class Player {
public:
    Player();
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool play(int id, const char* cameraName, const char* rtspStreamUrl, bool isFileStream, void* handle,
              bool enableRecordCamera, bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame, int8_t viewMode);
    bool resume(const char* cameraName, const char* rtspStreamUrl, bool isFileStream, void* handle,
                bool enableRecordCamera, bool enableDetectPlace, bool isEnableAudio, bool isRenderFrame, int8_t viewMode);
    int32_t run();
    // run(), then the end of a play: release and CAMERA_LOST_CONNECTION unless it found the
    // camera already running. True when the stream ran and ended (or was running already).
    bool run_and_end();
    bool stop();
    void set_running(bool running);
    bool update_handle(bool enableRecordCamera, bool enableDetectPlace, bool isRenderFrame, void* handle, int8_t viewMode);
    void update_handle_info();
    void update_enable_detect_plate();
    void update_image_processing(int camWidth, int camHeight);
    bool update_is_render(bool isRender);
    bool is_camera_hangs();
    bool is_wait_detecting(bool isSet);
    void release();
    // The recorder's writers, on client threads.
    bool motion_record(const char* recordFileName, uint64_t startTimeSeconds, uint64_t endTimeSeconds);
    RecordCamInfoResult record_camera(const char* recordFileName);
    void writeLog(const std::string& msg, const char* cFile, int line);

    // Stream opening and reading.
    void reinit_format_context();
    int32_t open_video_stream();
    int32_t init_decoder();
    int32_t find_video_stream_index();
    AVPacket* read_video_frame();
    void read_stream();

    // Frame conversion for analytics.
    cv::Mat avframe_to_cvmat(AVFrame* frame);
    AVFrame* cvmat_to_avframe(const cv::Mat& image, AVFrame* frame);

    // Waits until no play or resume call of this player is in progress; false after timeoutMs.
    bool wait_calls_ended(uint32_t timeoutMs);
    bool streaming() const { return isStreaming.load(); }
    bool running() const { return isRunning.load(); }
    bool force_cpu() const { return isForceCPU.load(); }
    int active_calls() const;

    int32_t cameraId = 0;
    std::atomic<int32_t> vaIndex{-1};
    char cameraName[256] = {0};
    std::atomic<int8_t> viewMode{0};
    std::atomic<int32_t> lastLine{-1};
    char rtspStreamUrl[256] = {0};
    DecoderStreamInfo decoderStreamInfo;
    ChannelHandle channelHandle;
    AVFrame* frame = nullptr;
    AVFormatContext* formatContext = nullptr;
    MyCriticalSection playerLock{4000};
    // The camera's recorder, made with the player and kept for its whole life.
    std::unique_ptr<RecordCamera> recordCamera;
    RecorderFlags recorder;
    std::atomic<bool> isNeedUpdateHandle{false};
    bool isInputOpened = false;
    std::atomic<bool> isRunning{false};
    bool isFileStream = false;
    std::atomic<bool> isEnableAudio{false};
    int32_t videoStreamIndex = 0, audioStreamIndex = 0;
    int32_t fps = 0;
    std::atomic<bool> isForceCPU{false};
    std::atomic<bool> isStreaming{false};
    std::atomic<int32_t> playRequestCount{0};
    std::atomic<uint64_t> playStartTick{0};
    // The analytics' conversions of decoded frames to BGR images and back.
    BgrConverter bgrConverter;
    bool hasImageProcessing = false;
    std::atomic<uint64_t> lastFrameTick{0};
    // Frames decoded by every play of this slot so far (read by other threads for statistics).
    std::atomic<uint64_t> framesDecoded{0};

private:
    void copy_name_and_address(const char* name, const char* url);
    // Hands the flags of `recorder` on to the recorder object.
    void sync_recorder_flags();
    void compute_recording(const live::VASettingView& s, bool enableDetectPlate, bool enableRecordCamera);
    int video_width() const;
    int video_height() const;
    void raise_audio_support();
    void began_call();
    void ended_call();
    bool sleep_while_running(uint32_t ms);

    // The read loop's steps (PlayerReadLoop.cpp), each working on the state of one run of the loop.
    struct ReadRun;
    // What a step leaves the loop to do: go on with the pass, start the next pass at once (no
    // pause, no hang check), or end the loop.
    enum class Flow : uint8_t { Continue, NextPass, EndLoop };
    bool begin_stream(ReadRun& run);
    Flow read_pass(ReadRun& run);
    void hand_audio_packet(AVPacket* packet);
    Flow video_pass(ReadRun& run, AVPacket* packet);
    Flow decoded_pass(ReadRun& run, uint32_t result);
    void drain_decoder(ReadRun& run);
    uint32_t decode_packet(AVPacket* packet);
    Flow take_new_window(ReadRun& run);
    Flow frame_pass(ReadRun& run);
    void hand_to_analytics(ReadRun& run);
    Flow draw_on_adapter(ReadRun& run);
    void hand_to_plates(ReadRun& run);
    Flow draw_with_processor(ReadRun& run);
    void pace_file(ReadRun& run);
    Flow check_hang(ReadRun& run);
    void end_stream(ReadRun& run);

    InputInterrupt interrupt;
    bool noWindowLogged = false;
    mutable std::mutex callsMutex;
    std::condition_variable callsEnded;
    int activeCalls = 0;  // play and resume calls in progress (exact; playRequestCount is the counter clients read)
};
