// Floor 2, base/ (includes platform).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace GlobalVedi {
namespace {

std::recursive_mutex g_logLock;
int g_lastHour = -1;          // hour of the day at which the current path was worked out
std::string g_logPath;        // full path of the current log file

// Full path of the day's log file, creating "logs", the day's folder and the file when missing.
// Empty when any of them cannot be made.
std::string CreateLogFile(const std::string& fileName, const platform::LocalDateTime& now) {
    std::error_code ec;
    // The base folder too, when it does not exist yet (as --base and ZELMOR_BASE_DIR may name one).
    std::string folder = platform::JoinPath(platform::BaseFolder(), "logs");
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return {};
    folder = platform::JoinPath(folder, fmt::format("{:02}_{:02}_{:04}", now.day, now.month, now.year));
    std::filesystem::create_directory(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return {};
    std::string path = platform::JoinPath(folder, fileName);
    if (!std::filesystem::exists(path, ec)) {
        FILE* f = std::fopen(path.c_str(), "ab");
        if (!f) return {};
        std::fclose(f);
    }
    return path;
}

// The source unit's name without its folders.
std::string UnitName(const std::string& file) {
    auto pos = file.find_last_of("\\/");
    return pos == std::string::npos ? file : file.substr(pos + 1);
}

std::function<void(const std::string&)> g_tap;

void WriteEntry(const std::string& msg, const std::string& file, int line) {
    std::lock_guard<std::recursive_mutex> g(g_logLock);
    if (g_tap) g_tap(msg);
    platform::LocalDateTime now = platform::GetLocalTime();
    if (now.hour != g_lastHour) {
        std::string path = CreateLogFile("live_view_log.txt", now);
        if (path.empty()) return;  // the next entry tries again
        g_logPath = path;
        g_lastHour = now.hour;
    }
    std::string entry = fmt::format("TIME: {:02}:{:02}:{:02}.{:03} - FILE: {} - LINE: {}\n {}\n\r\n", now.hour,
                                    now.minute, now.second, now.millisecond, UnitName(file), line, msg);
    FILE* f = std::fopen(g_logPath.c_str(), "ab");
    if (!f) return;
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
}

}  // namespace

void VediFunctions::WriteLiveViewLog(const std::string& msg, const char* cFile, int line) {
    try {
        WriteEntry(msg, cFile ? cFile : "", line);
    } catch (...) {
    }
}

void VediFunctions::WriteLiveViewLog2(const std::string& msg, const std::string& mFile, int line) {
    try {
        WriteEntry(msg, mFile, line);
    } catch (...) {
    }
}

std::string VediFunctions::CurrentLogPath() {
    std::lock_guard<std::recursive_mutex> g(g_logLock);
    return g_logPath;
}

void VediFunctions::SetLogTap(std::function<void(const std::string&)> tap) {
    std::lock_guard<std::recursive_mutex> g(g_logLock);
    g_tap = std::move(tap);
}

void VediFunctions::ResetLogPath() {
    std::lock_guard<std::recursive_mutex> g(g_logLock);
    g_lastHour = -1;
    g_logPath.clear();
}

void LogWrite(const std::string& msg, const char* file, int line) { VediFunctions::WriteLiveViewLog(msg, file, line); }

std::string ExceptionText(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "Critical unknown exception";
}

}  // namespace GlobalVedi
