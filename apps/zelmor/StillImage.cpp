/*
 * Decides from the leading bytes whether a buffer is an image and how large it claims to be, so
 * that an oversized picture is turned down before any pixel is decoded. CheckImageBytes first asks
 * ImageHeaderSize, which picks the format by its signature and reads the size itself or passes the
 * buffer to Jpeg, Tiff or Pnm. Only a size within the limits goes on to OpenCV's decoder. Nothing
 * is kept between calls.
 */
#include "StillImage.h"

#include "RegularFile.h"


#include <cstring>
#include <opencv2/imgcodecs.hpp>

namespace {

uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// Walks the segments from just after the two-byte start marker until a frame header gives the
// size.
bool Jpeg(const uint8_t* d, size_t n, int64_t& w, int64_t& h) {
    size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF) return false;
        const uint8_t m = d[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
            i += 2;
            continue;
        }
        const uint32_t len = Be16(d + i + 2);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (len < 2) return false;
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // Height and width take bytes i + 5 to i + 8.
            if (i + 9 > n) return false;
            h = Be16(d + i + 5);
            w = Be16(d + i + 7);
            return true;
        }
        if (m == 0xD9 || m == 0xDA) return false;  // end, or scan data before any frame
        // The marker's two bytes are not in len: a segment at 2 with length 16 is followed by one
        // at 20.
        i += 2 + len;
    }
    return false;
}

// Needs at least 8 bytes, which the caller checks; the size comes from the first directory only.
bool Tiff(const uint8_t* d, size_t n, int64_t& w, int64_t& h) {
    const bool le = d[0] == 'I';
    auto u16 = [&](size_t o) { return le ? Le16(d + o) : Be16(d + o); };
    auto u32 = [&](size_t o) { return le ? Le32(d + o) : Be32(d + o); };
    const size_t ifd = u32(4);
    // Testing ifd > n first keeps the unsigned subtraction from wrapping.
    if (ifd > n || n - ifd < 2) return false;
    const size_t count = u16(ifd);
    // -1 means the tag has not been seen; both must turn up.
    w = h = -1;
    for (size_t k = 0; k < count; ++k) {
        const size_t e = ifd + 2 + 12 * k;
        if (e + 12 > n) return false;
        const uint32_t tag = u16(e), type = u16(e + 2);
        // A type 3 value is 16 bits at the front of the 4-byte field. Big-endian 02 80 00 00 is
        // 640, but would read as 41943040 in 32 bits.
        const uint32_t v = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) w = v;
        if (tag == 257) h = v;
    }
    return w >= 0 && h >= 0;
}

bool Pnm(const uint8_t* d, size_t n, int64_t& w, int64_t& h) {
    // "P1".."P6", then width and height as decimal text, with blanks and # comments between.
    size_t i = 2;
    int64_t v[2] = {-1, -1};
    for (int64_t& x : v) {
        while (i < n && (std::strchr(" \t\r\n", d[i]) || d[i] == '#')) {
            if (d[i] == '#')
                while (i < n && d[i] != '\n') ++i;
            else
                ++i;
        }
        if (i >= n || d[i] < '0' || d[i] > '9') return false;
        x = 0;
        while (i < n && d[i] >= '0' && d[i] <= '9') {
            x = x * 10 + (d[i++] - '0');
            // Stopping here, digit by digit, keeps a long number from overflowing x.
            if (x > (1LL << 31)) return false;
        }
    }
    w = v[0];
    h = v[1];
    return true;
}

}  // namespace

bool ImageHeaderSize(const uint8_t* d, size_t n, int64_t& w, int64_t& h) {
    if (!d) return false;
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Jpeg(d, n, w, h);
    if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(d + 12, "IHDR", 4) == 0) {
        w = Be32(d + 16);
        h = Be32(d + 20);
        return true;
    }
    if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
        const uint32_t info = Le32(d + 14);
        // The 12-byte info header stores 16-bit sizes, the later ones signed 32-bit.
        if (info == 12) {
            w = Le16(d + 18);
            h = Le16(d + 20);
        } else {
            if (n < 26 || info < 40) return false;
            w = static_cast<int32_t>(Le32(d + 18));
            h = static_cast<int32_t>(Le32(d + 22));
            if (h < 0) h = -h;  // rows from the top
            if (w < 0) return false;
        }
        return true;
    }
    if (n >= 30 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) {
        const uint8_t* c = d + 12;
        if (std::memcmp(c, "VP8 ", 4) == 0) {
            // The low 14 bits are the size; the top two hold a scaling hint.
            w = Le16(c + 14) & 0x3FFF;
            h = Le16(c + 16) & 0x3FFF;
        } else if (std::memcmp(c, "VP8L", 4) == 0) {
            const uint32_t b = Le32(c + 9);
            // Stored less one, in 14 bits each: 639 means 640.
            w = (b & 0x3FFF) + 1;
            h = ((b >> 14) & 0x3FFF) + 1;
        } else if (std::memcmp(c, "VP8X", 4) == 0) {
            // 24-bit little-endian, also less one; c[17] is byte 29, hence the 30-byte minimum.
            w = (c[12] | (c[13] << 8) | (c[14] << 16)) + 1;
            h = (c[15] | (c[16] << 8) | (c[17] << 16)) + 1;
        } else {
            return false;
        }
        return true;
    }
    if (n >= 8 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42)))
        return Tiff(d, n, w, h);
    if (n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6') return Pnm(d, n, w, h);
    return false;
}

bool ReadImageFile(const std::string& path, const StillImageLimits& limits, std::vector<uint8_t>& bytes,
                   std::string& error) {
    return ReadRegularFile(path, limits.maxBytes, bytes, error);
}

std::string CheckImageBytes(const std::vector<uint8_t>& bytes, const StillImageLimits& limits) {
    int64_t w = 0, h = 0;
    if (!ImageHeaderSize(bytes.data(), bytes.size(), w, h) || w <= 0 || h <= 0) return "not an image";
    // Each side is tested before the product, which at the default limit then stays below 2.5e15
    // and fits 64 bits.
    if (w > limits.maxPixels || h > limits.maxPixels || w * h > limits.maxPixels) return "image too large";
    try {
        // The reduced decoding is enough to know the data decodes, and quick.
        cv::Mat m = cv::imdecode(bytes, cv::IMREAD_REDUCED_GRAYSCALE_2);
        if (m.empty()) return "not an image";
    } catch (const cv::Exception&) {
        return "not an image";
    }
    return "";
}
