// Floor 2, base/ (includes platform).
// Text conversion between client text and native fixed buffers, base64, and small helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Base64.h"  // base64_encode

class WrapperFuntions {
public:
    // Copies src into the native buffer dst of dstSize bytes: at most dstSize - 1 bytes and a
    // terminating zero, never cutting a UTF-8 character in half. Answers the bytes kept.
    static size_t WrapperStringCopy(char* dst, size_t dstSize, const std::string& src);
    template <size_t N>
    static size_t WrapperStringCopy(char (&dst)[N], const std::string& src) {
        return WrapperStringCopy(dst, N, src);
    }
    // dst receives the native text src (nullptr copies as empty).
    static void WrapperStringCopy(std::string& dst, const char* src);
    // True when src fits into a buffer of dstSize bytes without being cut.
    static bool Fits(const std::string& src, size_t dstSize) { return src.size() < dstSize; }
};


// A stream address fit for logs and every other output: the whole user information before the
// authority's '@' becomes "***" ("rtsp://***@host/...").
std::string MaskStreamAddress(const std::string& address);

// Text files in the user's application data folder, for the client.
class FileProvider {
public:
    // Writes fileContent into a new "<GUID>.xml" in <app data>/Zelmor_ALPR and answers its path.
    // Throws std::runtime_error when the folder or the file cannot be written.
    static std::string SaveToAppData(const std::string& fileContent, bool deleteAllFile);
    // Deletes every file directly inside dirPath (subfolders stay). Throws on failure.
    static void DeleteAllFileOnDir(const std::string& dirPath);
    // Deletes the file; failures are ignored.
    static void Delete(const std::string& filePath);
};

namespace Zelmor_ALPR_Core {
class PlateRect {
public:
    PlateRect() = default;
    PlateRect(int16_t x, int16_t y, int16_t width, int16_t height) : X(x), Y(y), Width(width), Height(height) {}
    std::string toString() const;
    int16_t X = 0, Y = 0, Width = 0, Height = 0;
};
}  // namespace Zelmor_ALPR_Core
