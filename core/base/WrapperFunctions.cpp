// Floor 2, base/ (includes platform).
#include "base/WrapperFunctions.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/Platform.h"

namespace {
// Helpers for bounded UTF-8 copies, for hiding credentials in stream addresses and for writing or
// removing files. This test recognises bytes of the form 10xxxxxx, which the bounded copy uses to
// find a character boundary. SaveToAppData reports failure by throwing, while Delete stays silent.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Returns the bytes copied, without the terminator. The byte tested is the first one left out:
// "aé" (3 bytes) into a 3-byte buffer starts with n = 2, finds the second byte of "é" there, steps
// back to 1 and copies "a".
size_t WrapperFuntions::WrapperStringCopy(char* dst, size_t dstSize, const std::string& src) {
    if (!dst || dstSize == 0) return 0;
    size_t n = src.size();
    if (n > dstSize - 1) {
        n = dstSize - 1;
        // Step back over a character cut in half: drop its continuation bytes and its lead byte.
        size_t k = n;
        while (k > 0 && IsContinuation(static_cast<unsigned char>(src[k]))) --k;
        n = k;
    }
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
    return n;
}

void WrapperFuntions::WrapperStringCopy(std::string& dst, const char* src) { dst = src ? src : ""; }

std::string MaskStreamAddress(const std::string& address) {
    auto scheme = address.find("://");
    if (scheme == std::string::npos) return address;
    size_t start = scheme + 3;
    size_t end = address.find_first_of("/?#", start);
    if (end == std::string::npos) end = address.size();
    // The user information ends at the last '@' of the authority (passwords may contain '@').
    size_t at = address.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return address;
    // All of it goes: a password may hide in the user name too (percent-encoded, or a token).
    return address.substr(0, start) + "***" + address.substr(at);
}

std::string FileProvider::SaveToAppData(const std::string& fileContent, bool deleteAllFile) {
    std::string folder = platform::JoinPath(platform::AppDataFolder(), "Zelmor_ALPR");
    // Must come before the write, or the new file would be deleted too.
    if (deleteAllFile) DeleteAllFileOnDir(folder);
    if (!platform::MakeDirectories(folder)) throw std::runtime_error("cannot create folder " + folder);
    std::random_device rd;
    std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
    uint64_t a = gen(), b = gen();
    // Version 4 GUID in its 36-character form.
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char guid[37];
    std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                  unsigned(a & 0xFFFF), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    std::string path = platform::JoinPath(folder, std::string(guid) + ".xml");
    std::ofstream f(path, std::ios::binary);
    f << fileContent;
    // Closing flushes the buffered data, so the check below also catches a write that fails only
    // then.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
    return path;
}

void FileProvider::DeleteAllFileOnDir(const std::string& dirPath) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(dirPath)) return;
    // Subfolders and their contents stay; these overloads throw, so a failed removal ends the
    // loop.
    for (const auto& e : fs::directory_iterator(dirPath))
        if (!e.is_directory()) fs::remove(e.path());
}

void FileProvider::Delete(const std::string& filePath) {
    // With an error code, remove does not throw for a file that is missing or cannot be deleted.
    std::error_code ec;
    std::filesystem::remove(filePath, ec);
}

std::string Zelmor_ALPR_Core::PlateRect::toString() const {
    return std::to_string(X) + ", " + std::to_string(Y) + ", " + std::to_string(Width) + ", " + std::to_string(Height);
}
