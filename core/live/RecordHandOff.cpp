#include "live/RecordHandOff.h"

namespace live {

void RecordHandOff::add_avcodec_param(RecordCamera*, int, const AVCodecParameters*, const AVCodecParameters*, int) {}
void RecordHandOff::push_video_packet(RecordCamera*, int, const AVPacket*) {}
void RecordHandOff::push_audio_packet(RecordCamera*, int, const AVPacket*) {}
void RecordHandOff::release(RecordCamera*, int) {}

}  // namespace live
