// Still images for `zelmor read`: which files are read at all, and which bytes count as an image,
// decided before the plate engine sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StillImageLimits {
    int64_t maxBytes = 64LL * 1024 * 1024;  // a file larger than this is not read
    int64_t maxPixels = 50LL * 1000 * 1000;  // width x height from the header, checked before decoding
};

// Reads a regular file of at most maxBytes (never a folder, a device or a pipe, and never waits on
// one). On failure, false with error set to a short reason.
bool ReadImageFile(const std::string& path, const StillImageLimits& limits, std::vector<uint8_t>& bytes,
                   std::string& error);

// The picture size a JPEG, PNG, BMP, WebP, TIFF or PNM header states, without decoding. False when
// the bytes start no such header, or the header is cut short.
bool ImageHeaderSize(const uint8_t* data, size_t size, int64_t& width, int64_t& height);

// "" when the bytes are an image within the limits that decodes; else the reason: "not an image"
// or "image too large".
std::string CheckImageBytes(const std::vector<uint8_t>& bytes, const StillImageLimits& limits);
