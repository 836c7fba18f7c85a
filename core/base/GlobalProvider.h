// Floor 2, base/ (includes platform).
// Process-wide options set by the client, the pipeline's run-time switches and the log writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/Callback.h"

class CameraProvider;

// A text option that several threads read while the client may set it.
class SyncText {
public:
    SyncText() = default;
    SyncText(const char* s) : value_(s) {}
    SyncText(const SyncText&) = delete;
    SyncText& operator=(const SyncText&) = delete;
    SyncText& operator=(const char* s) { return *this = std::string(s ? s : ""); }
    SyncText& operator=(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        value_ = s;
        return *this;
    }
    std::string get() const {
        std::lock_guard<std::mutex> g(m_);
        return value_;
    }
    operator std::string() const { return get(); }

private:
    mutable std::mutex m_;
    std::string value_;
};

class GlobalProvider {
public:
    // The one per-camera store.
    static CameraProvider* const cameraProvider;

    static inline std::atomic<bool> IsSupportLPR{true};
    static inline std::atomic<bool> IsSupportImageProcessing{false};
    static inline std::atomic<bool> IsSupportRecord{true};
    static inline std::atomic<bool> IsVietnamCountryCode{false};
    static inline std::atomic<bool> IsPhilipinCountryCode{false};
    static inline std::atomic<bool> IsJapaneseCountryCode{false};
    static inline std::atomic<bool> IsDetectForceIsPlate{false};
    static inline std::atomic<float> CSF{0.917857f};
    static inline std::atomic<bool> IsParking{false};
    static inline std::atomic<bool> HasCudaInstalled{false};
    static inline std::atomic<bool> ForceGPU{false};
    static inline std::atomic<bool> IsStopImageProcessing{false};
    static inline std::atomic<int32_t> CameraViewWidth{1024};
    static inline std::atomic<int32_t> CameraViewHeight{576};
    static inline std::atomic<int32_t> MaxCameraViewWidth{2560};
    static inline std::atomic<int32_t> VAProcessAreaTop{100};
    static inline std::atomic<int32_t> NumOfImgRecognitionResultNeedSave{1};
    static inline std::atomic<bool> DebugCamera{false};
    static inline SyncText DebugCameraIds{""};
    static inline std::atomic<int16_t> LogLevel{0};
    static inline std::atomic<bool> IsAppExited{false};

    // Linux additions (off by default): accept HTTPS cameras whose certificate the system does not
    // trust (self-signed), logged when used.
    static inline std::atomic<bool> AllowSelfSignedCertificates{false};

    // True when the debug views of camera n are on: DebugCamera is set and DebugCameraIds
    // contains "," + n + ",".
    static bool IsDebugCamera(int cameraId);
    // True when the detection events are on: DebugCamera is set and DebugCameraIds is exactly "s".
    static bool IsSimpleDetectDebug();
};

// A camera's frame size.
class CameraResolution {
public:
    int32_t Width = 0;
    int32_t Height = 0;
};

namespace GlobalVedi {

class VediFunctions {
public:
    static inline std::atomic<bool> UseGPU{true};
    static inline std::atomic<bool> IsPauseRender{false};
    static inline std::atomic<bool> IsPauseLiveViewRender{false};
    static inline std::atomic<bool> IsWriteDebugLog{true};
    static inline std::atomic<bool> IsInitLibSuccessful{false};
    static inline std::atomic<CSWrapperFunction> CSWrapperFuntion{nullptr};

    // The daily log: "logs/dd_MM_yyyy/live_view_log.txt" under the base folder.
    static void WriteLiveViewLog(const std::string& msg, const char* cFile, int line);
    static void WriteLiveViewLog2(const std::string& msg, const std::string& mFile, int line);
    // The runtime log writes nothing; a test may install a sink that is told every message.
    using RuntimeSink = void (*)(const std::string& logs);
    static inline std::atomic<RuntimeSink> runtimeSink{nullptr};
    static void LogRuntime(const std::string& logs) {
        if (RuntimeSink sink = runtimeSink.load()) sink(logs);
    }
    static void LogPerforman(const std::string&) {}
    // The log file of the current hour's day, as last worked out (empty before the first entry).
    static std::string CurrentLogPath();
    // Forgets the worked-out path so the next entry works it out again (after a base folder change).
    static void ResetLogPath();
    // Every entry's text is also handed to tap (under the log's lock: keep it short), or to no
    // one with nullptr. A command-line client uses it to tell why a camera did not connect.
    static void SetLogTap(std::function<void(const std::string&)> tap);

    // True on Linux: the C runtime is part of the system.
    static bool HasInstallVisualC2010() { return true; }
};

}  // namespace GlobalVedi
