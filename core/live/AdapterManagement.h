// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The graphics adapters and the monitors they drive, the registry of live hardware decoders and
// the decoder ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/GpuPlatform.h"
#include "platform/MyCriticalSection.h"

class AdapterInfo {
public:
    int32_t adapterIndex = -1;
    std::vector<platform::MonitorHandle> listHMonitorConnected;
};

class AdapterManagement {
public:
    // The adapter that has hMonitor among its monitors; -1 when no adapter is known; 0 when no
    // adapter lists the monitor.
    static int32_t FindAdapterIndex(platform::MonitorHandle hMonitor);
    // Forgets the kept list so that the next lookup enumerates again (a new graphics layer in tests).
    static void Forget();

private:
    static std::shared_ptr<std::vector<AdapterInfo>> GetAdapters();
    static std::recursive_mutex lockCS;
    static std::shared_ptr<std::vector<AdapterInfo>> listAdapter;
};

class DecoderVedi {
public:
    static void AddDecoder(uint64_t id);
    static void RemoveDecoder(uint64_t id);
    static bool IsDecoderExist(uint64_t id);

    static inline std::atomic<bool> isAppExited{false};
    static inline std::atomic<bool> isUsingHandle{true};
    static inline std::atomic<bool> isWindowed{true};
    static inline std::atomic<bool> isActiveDebug{false};
    static inline std::string hwDeviceStr{"dxva2"};
    static inline std::atomic<int32_t> adapterIndex{0};
    static inline std::atomic<bool> isRender{true};
    static inline std::atomic<bool> isShowApdaterInfo{false};

private:
    static std::recursive_mutex lockDecoders;
    static std::unordered_map<uint64_t, uint8_t> dicDecoders;
};

// A new process-unique decoder id; the first is 1.
uint64_t GetNewDecoderID();
