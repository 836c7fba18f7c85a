// Floor 1, platform/ (includes nothing of ours).
// A scripted graphics-adapter layer for tests. Healthy by default: one adapter with one output,
// every library and function, every decoder mode, NV12 render targets, one configuration (raw
// value 1, no encryption); pictures in system memory. Each call answers from its queue of scripted
// results, then its standing result. The fake counts live objects, references and loaded
// libraries (with the order they were freed in), records the calls' arguments, and counts every
// call on an object whose count already reached zero as a violation (such objects stay in memory
// until the fake goes, so the call is seen instead of crashing). Safe from many threads.
#pragma once

#include <functional>

#include "platform/GpuPlatform.h"

namespace platform {

class FakeGpuPlatform : public GpuPlatform {
public:
    FakeGpuPlatform();
    ~FakeGpuPlatform() override;

    bool EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) override;
    MonitorHandle MonitorFromWindow(void* window) override;
    LibraryHandle LoadLibrary(const char* name) override;
    void* GetProcAddress(LibraryHandle library, const char* function) override;
    void FreeLibrary(LibraryHandle library) override;
    Direct3D9* Direct3DCreate9(uint32_t sdkVersion) override;
    HRESULT CreateDeviceManager(uint32_t& resetToken, DeviceManager9** manager) override;
    void FreeList(void* list) override;
    bool SystemMemoryPictures() const override { return true; }

    // Script (guarded by the fake's lock). Calls are named as the layer names them, e.g.
    // "CreateDevice", "Present", "GetDecoderRenderTargets"; "Direct3DCreate9" failing gives no object.
    void SetResult(const std::string& call, HRESULT hr);                 // once the queue is empty
    void QueueResults(const std::string& call, std::vector<HRESULT> results);
    void SetFactoryFails(bool fails);
    void SetAdapters(std::vector<GpuAdapterDesc> adapters);
    void SetWindowMonitor(MonitorHandle monitor);  // every window is on this monitor (0: none)
    void SetLibraryMissing(const std::string& name);
    void SetFunctionMissing(const std::string& name);
    void SetOfferedModes(std::vector<Guid> modes);
    void SetRenderTargets(const Guid& mode, std::vector<uint32_t> formats);  // default: NV12 alone
    void SetConfigurations(std::vector<DecoderConfig> configs);
    void SetLockPitch(int32_t pitch);  // 0: the surface's width
    // Told the name of every call, on the calling thread, before it is answered (with the fake's
    // lock held: the observer must not call the fake).
    void SetCallObserver(std::function<void(const std::string&)> observer);

    // Observations.
    int enumerations() const;
    int liveObjects() const;       // objects whose count is above zero
    int references() const;        // the sum of their counts
    int liveSurfaces() const;
    int loadedLibraries() const;
    std::vector<std::string> freedLibraries() const;  // in the order they were freed
    int violations() const;
    int count(const std::string& call) const;          // calls made so far
    std::vector<std::string> calls() const;            // every call's name, in order
    int listsGiven() const;
    int listsFreed() const;
    int presents() const { return count("Present"); }
    struct DeviceArgs {
        uint32_t adapter = 0, deviceType = 0, flags = 0;
        void* focusWindow = nullptr;
        PresentParameters parameters;
    };
    DeviceArgs lastDevice() const;
    struct SurfaceArgs {
        uint32_t width = 0, height = 0, backBuffers = 0, format = 0, pool = 0, usage = 0, type = 0;
    };
    SurfaceArgs lastSurfaces() const;
    Guid lastDecoderMode() const;
    uint32_t lastDisplayModeAdapter() const;
    // Every surface that StretchRect drew from, in order.
    std::vector<const Surface9*> drawnSurfaces() const;
    // Every decoder surface made, in order (also the released ones).
    std::vector<Surface9*> madeSurfaces() const;

    // The locked bytes of a surface: pitch × (height × 3 / 2), NV12 (made at the first lock or here).
    uint8_t* SurfaceBits(Surface9* surface, int32_t& pitch);

    struct Object;

private:
    friend struct Object;
    friend struct FakeAccess;
    friend struct FakeMaker;
    HRESULT Answer(const std::string& call);  // with the lock held
    void Note(const std::string& call);       // with the lock held
    template <class T> T* Make(int kind);

    mutable std::mutex m_;
    std::function<void(const std::string&)> observer_;
    std::map<std::string, std::deque<HRESULT>> queues_;
    std::map<std::string, HRESULT> standing_;
    bool factoryFails_ = false;
    std::vector<GpuAdapterDesc> adapters_{GpuAdapterDesc{{1}}};
    MonitorHandle windowMonitor_ = 1;
    std::vector<std::string> missingLibraries_, missingFunctions_;
    std::map<LibraryHandle, std::string> loaded_;
    LibraryHandle nextLibrary_ = 1;
    std::vector<std::string> freedLibraries_;
    std::vector<Guid> modes_;
    std::vector<std::pair<Guid, std::vector<uint32_t>>> targets_;
    std::vector<DecoderConfig> configs_;
    int32_t lockPitch_ = 0;
    std::vector<std::unique_ptr<Object>> objects_;
    std::vector<Surface9*> surfaces_;
    std::vector<const Surface9*> drawn_;
    std::vector<std::string> calls_;
    std::map<std::string, int> counts_;
    int enumerations_ = 0, violations_ = 0, listsGiven_ = 0, listsFreed_ = 0;
    DeviceArgs device_;
    SurfaceArgs surfaceArgs_;
    Guid decoderMode_;
    uint32_t displayModeAdapter_ = 0;
};

}  // namespace platform
