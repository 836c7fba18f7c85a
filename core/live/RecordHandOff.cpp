// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/RecordHandOff.h"

#include <exception>

#include "base/Log.h"
#include "record/RecordCamera.h"

namespace live {

// Passes stream parameters, packets and the final release from the live player to a RecordCamera.
// Each call checks its required pointers first and then runs the recorder inside a catch-all that
// logs. Nothing is returned, so a caller can't tell a call that was taken from one that was
// dropped or failed.
void RecordHandOff::add_avcodec_param(RecordCamera* recorder, int, const AVCodecParameters* video,
                                      const AVCodecParameters* audio, int fps) {
    // Only the video parameters are required. A null audio pointer is passed on as it is, so a
    // stream without sound still reaches the recorder.
    if (!recorder || !video) return;
    try {
        recorder->add_avcodec_param(video, audio, fps);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void RecordHandOff::push_video_packet(RecordCamera* recorder, int, const AVPacket* packet) {
    if (!recorder || !packet) return;
    try {
        recorder->push_video_packet(packet);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void RecordHandOff::push_audio_packet(RecordCamera* recorder, int, const AVPacket* packet) {
    if (!recorder || !packet) return;
    try {
        recorder->push_audio_packet(packet);
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

void RecordHandOff::release(RecordCamera* recorder, int) {
    if (!recorder) return;
    try {
        recorder->release();
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
    }
}

}  // namespace live
