// Floor 3, record/ (includes platform, base).
// Between FFmpeg's packet and codec-parameter structures and the images of a record file.
#pragma once

#include <cstdint>
#include <vector>

#include "record/RecordFile.h"

struct AVPacket;
struct AVCodecParameters;

namespace record_file {

// The image of a packet: the fields this FFmpeg still has; convergence_duration (gone) is 0.
PacketImage PacketImageFrom(const AVPacket* pkt);

// The image of codec parameters, with the codec id and (for video) the pixel format in the file's
// numbering, and the channel layout as a mask.
CodecParImage CodecParImageFrom(const AVCodecParameters* par);

// Fills par (allocated by the caller) from an image and its extradata (extradata.size() must be
// the image's extradata_size). False when FFmpeg cannot allocate or the image is unusable.
bool CodecParametersFromImage(const CodecParImage& image, const std::vector<uint8_t>& extradata,
                              AVCodecParameters* par);

// Points pkt (a blank packet) at the payload of a record read from a file: data = payload, no
// buffer and no side data, the other fields from the image. The payload must outlive pkt's use.
void PacketFromImage(const PacketImage& image, uint8_t* payload, AVPacket* pkt);

}  // namespace record_file
