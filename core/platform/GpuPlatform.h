// Floor 1, platform/ (includes nothing of ours).
// The graphics-adapter layer under the hardware decoding path: adapter and output enumeration,
// the monitor of a window, and the hardware decoder and presenter bound to one window. Two
// implementations: the Linux default, which finds no adapter that can decode (so every hardware
// build is refused and the camera falls back to the processor), and a scripted fake for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using MonitorHandle = uintptr_t;  // 0 = no monitor

struct GpuAdapterDesc {
    std::vector<MonitorHandle> outputs;  // the monitor of each output, in output order
};

class GpuPlatform {
public:
    virtual ~GpuPlatform() = default;
    // Enumerates the adapters; false when the enumeration itself cannot be made.
    virtual bool EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) = 0;
    // The monitor that shows the window; 0 for a window on no monitor.
    virtual MonitorHandle MonitorFromWindow(void* window) = 0;
    // Makes a hardware decoder for the codec on the adapter, presenting into the window. 0 when
    // made; any other value refuses the build. token receives an id for the later calls.
    virtual int CreateDecoder(int adapterIndex, void* window, int codecId, int width, int height, uint64_t& token) = 0;
    virtual void DestroyDecoder(uint64_t token) = 0;
    // Presents one decoded frame: 0 drawn, 1 failure, 7 device lost, removed or hung.
    virtual uint32_t Present(uint64_t token, int width, int height) = 0;
};

// The Linux default: enumeration works and finds no adapter.
class NoGpuPlatform : public GpuPlatform {
public:
    bool EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) override;
    MonitorHandle MonitorFromWindow(void* window) override;
    int CreateDecoder(int, void*, int, int, int, uint64_t&) override { return 1; }
    void DestroyDecoder(uint64_t) override {}
    uint32_t Present(uint64_t, int, int) override { return 1; }
};

// A scripted stand-in for tests: adapters from a table, monitors per window, decoder builds that
// succeed or not, and a queue of presentation answers.
class FakeGpuPlatform : public GpuPlatform {
public:
    bool EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) override;
    MonitorHandle MonitorFromWindow(void* window) override;
    int CreateDecoder(int adapterIndex, void* window, int codecId, int width, int height, uint64_t& token) override;
    void DestroyDecoder(uint64_t token) override;
    uint32_t Present(uint64_t token, int width, int height) override;

    // Script (set before use; guarded by the fake's lock).
    void SetFactoryFails(bool fails);
    void SetAdapters(std::vector<GpuAdapterDesc> adapters);
    void SetWindowMonitor(MonitorHandle monitor);  // every window is on this monitor (0: none)
    void SetCreateDecoderResult(int result);
    void SetPresentResult(uint32_t result);         // answer once the queue is empty
    void QueuePresentResults(std::vector<uint32_t> results);

    // Observations.
    int enumerations() const;
    int decodersMade() const;
    int liveDecoders() const;
    int presents() const;
    int lastAdapterIndex() const;

private:
    mutable std::mutex m_;
    bool factoryFails_ = false;
    std::vector<GpuAdapterDesc> adapters_{GpuAdapterDesc{{1}}};
    MonitorHandle windowMonitor_ = 1;
    int createResult_ = 0;
    uint32_t presentResult_ = 0;
    std::deque<uint32_t> presentQueue_;
    int enumerations_ = 0, made_ = 0, live_ = 0, presents_ = 0, lastAdapter_ = -1;
    uint64_t nextToken_ = 1;
};

// The layer in use: the default until a test installs another (nullptr goes back).
GpuPlatform& CurrentGpuPlatform();
void UseGpuPlatform(GpuPlatform* platform);

}  // namespace platform
