// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The live player's calls into its camera's recorder, in one place. A missing recorder (none was
// made) takes nothing; a failure inside the recorder is logged and never reaches the read loop.
#pragma once

#include <cstdint>

struct AVPacket;
struct AVCodecParameters;
class RecordCamera;

namespace live {

struct RecordHandOff {
    static void add_avcodec_param(RecordCamera* recorder, int cameraId, const AVCodecParameters* video,
                                  const AVCodecParameters* audio, int fps);
    static void push_video_packet(RecordCamera* recorder, int cameraId, const AVPacket* packet);
    static void push_audio_packet(RecordCamera* recorder, int cameraId, const AVPacket* packet);
    static void release(RecordCamera* recorder, int cameraId);
};

}  // namespace live
