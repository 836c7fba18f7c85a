// The plate-recognition core: frame intake, the twelve plate-recognition slots, the reading
// worker and the analysis thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <opencv2/core.hpp>

struct AVFrame;

class ALPRCore {
public:
    ALPRCore();
    ~ALPRCore();

    // Starts the analysis thread and the plate-reading worker. Throws with "start local VA thread
    // fail!" when the worker cannot be started.
    void start_thread();
    // Stops and joins both threads.
    void release();
    void set_is_pause(bool isPause);
    bool is_wait_detecting(int vaIndex, bool isSet);

    void set_recognition_result_from_other_server(int vaIndex, const char* plate, float confidence,
                                                  int detectionIndex, int plateIndex, int detectedSessionId,
                                                  int score3, bool isLowConf, bool notFoundPlate, int16_t px,
                                                  int16_t py);
    bool allow_merge_jp_plate_result(int vaIndex, int detectionSessionId);

    // Frame intake from a live player: a decoded frame in processor memory, the camera's slot,
    // the plate-recognition rectangle in frame pixels and the player's extra-delay variable,
    // which the intake may overwrite with the current processing time.
    void push_avframe(const AVFrame* avFrame, int vaIndex, const cv::Rect& rect, int32_t* processingTime);
    // Binds camera camId to slot vaIndex (rectangle in frame pixels, frame size); empties a slot.
    void set_cam_data(int vaIndex, int camId, const char* camName, const cv::Rect& vaProcessingShapeRect,
                      int imWidth, int imgHeight);
    void reset_cam_data(int vaIndex);

    // The advanced detector's data is still to be downloaded.
    std::atomic<bool> isNeedDownloadAdvancedLib{false};

    bool threads_running() const { return isRunningLocalVA.load(); }

private:
    std::atomic<bool> isStarted{false};
    std::atomic<bool> isRunningLocalVA{false};
    std::atomic<bool> isPauseLocalVA{false};
};

extern ALPRCore alprCoreGlobal;
extern ALPRCore* const alprCore;
extern "C" ALPRCore* GetALPRCoreGlobalObject();
