// The live player's calls into its camera's recorder, in one place. The recorder itself is made
// by the recording side; until then these calls accept and drop what they are given.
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
