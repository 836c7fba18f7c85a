// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Constants shared by the client and plate recognition.
#pragma once

#include <atomic>
#include <cstdint>

class COMMON_COST {
public:
    static constexpr int maxChannelSupport = 100;
    static constexpr int maxCameraVASupport = 12;
    static constexpr int plateIndexSupport = 6;
    static constexpr int maxAnalyzeResults = 40;
    static constexpr const char* OpenCVDataDirName = "OpenCVData";
    // Element sizes, set by CSharpWrapper::InitAll.
    static inline std::atomic<int32_t> sizeOfInt{0};
    static inline std::atomic<int32_t> sizeOfUInt16{0};
    static inline std::atomic<int32_t> sizeOfUInt64{0};
    static inline std::atomic<int32_t> sizeAVPacket{0};
    static inline std::atomic<int32_t> sizeAVFrame{0};
    static inline std::atomic<int32_t> sizeAVCodecParameters{0};
};
