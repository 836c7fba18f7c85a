// Floor 3, record/ (includes platform, base).
// Codec ids and pixel formats as record files store them.
//
// Record files keep the numbering of the FFmpeg generation that the format was made with
// (libavcodec 57): it still had MPEG2VIDEO_XVMC at 3 and VOXWARE in the main audio list, and it
// kept some codecs in separate groups (0x8000, 0x10800, 0x11800, 0x14800, 0x15800). The linked
// FFmpeg numbers them differently, so every value is translated where it enters or leaves a file.
#pragma once

#include <cstdint>

namespace record_file {

// Linked FFmpeg codec id -> file codec id; 0 (none) for a codec the old numbering did not have.
int32_t CodecIdToFile(int avCodecId);
// File codec id -> linked FFmpeg codec id; 0 (AV_CODEC_ID_NONE) when unknown.
int CodecIdFromFile(int32_t fileCodecId);

// Video pixel formats: the same for the formats both numberings share; -1 (none) otherwise.
int32_t PixelFormatToFile(int avPixelFormat);
int PixelFormatFromFile(int32_t filePixelFormat);

}  // namespace record_file
