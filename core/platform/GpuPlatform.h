// Floor 1, platform/ (includes nothing of ours).
// The graphics-adapter layer under the hardware decoding path, at the level of the calls the
// decoder makes: adapter and output enumeration, the monitor of a window, the run-time libraries
// and their functions, the Direct3D 9 object and device, the video device manager and decoder
// service, the surfaces, the video decoder's picture calls, the scene calls and the surface lock.
// Objects are reference counted: AddRef and Release answer the new count. Results are the
// platform's HRESULT values.
// Two implementations: the Linux default, which has no adapter and no library (so every hardware
// build is refused and the camera falls back to the processor), and a scripted fake for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using MonitorHandle = uintptr_t;  // 0 = no monitor
using LibraryHandle = uintptr_t;  // 0 = not loaded
using DeviceHandle = intptr_t;    // 0 = none; -1 = invalid
using HRESULT = int32_t;

constexpr HRESULT kS_OK = 0;
constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kD3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086Cu);
constexpr HRESULT kD3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868u);
constexpr HRESULT kD3DERR_DEVICEREMOVED = static_cast<HRESULT>(0x88760870u);
constexpr HRESULT kD3DERR_DEVICEHUNG = static_cast<HRESULT>(0x88760874u);
inline bool Failed(HRESULT hr) { return hr < 0; }

struct Guid {
    uint32_t d1 = 0;
    uint16_t d2 = 0, d3 = 0;
    uint8_t d4[8] = {};
    bool operator==(const Guid& o) const;
    bool operator!=(const Guid& o) const { return !(*this == o); }
    std::string Text() const;  // "1b81be68-a0c7-11d3-b984-00c04f2e73c5"
};
// Parses the text form above; a malformed text gives the zero GUID.
Guid GuidFromText(const char* text);

constexpr uint32_t kFormatX8R8G8B8 = 22;
constexpr uint32_t kFormatNV12 = 0x3231564E;  // "NV12"
constexpr uint32_t kSdkVersion = 32;
constexpr uint32_t kDeviceTypeHardware = 1;
constexpr uint32_t kSwapEffectDiscard = 1;
constexpr uint32_t kPresentFlagVideo = 0x10;
constexpr uint32_t kPoolDefault = 0;
constexpr uint32_t kDecoderRenderTarget = 0;  // the kind of surface a video decoder writes into
constexpr uint32_t kBackBufferMono = 0;
constexpr uint32_t kFilterLinear = 2;

struct DisplayMode {
    uint32_t width = 0, height = 0, refreshRate = 0, format = 0;
};

struct PresentParameters {
    uint32_t backBufferWidth = 0, backBufferHeight = 0, backBufferFormat = 0, backBufferCount = 0;
    uint32_t swapEffect = 0;
    void* deviceWindow = nullptr;
    bool windowed = false;
    uint32_t flags = 0;
};

struct VideoDesc {
    uint32_t sampleWidth = 0, sampleHeight = 0, format = 0;
};

struct DecoderConfig {
    Guid guidConfigBitstreamEncryption;
    Guid guidConfigMBcontrolEncryption;
    Guid guidConfigResidDiffEncryption;
    uint32_t ConfigBitstreamRaw = 0;
    uint32_t configMBcontrolRasterOrder = 0, configResidDiffHost = 0, configSpatialResid8 = 0;
    uint32_t configResid8Subtraction = 0, configSpatialHost8or9Clipping = 0, configSpatialResidInterleaved = 0;
    uint32_t configIntraResidUnsigned = 0, configResidDiffAccelerator = 0, configHostInverseScan = 0;
    uint32_t configSpecificIDCT = 0, config4GroupedCoefs = 0, configMinRenderTargetBuffCount = 0;
    uint32_t configDecoderSpecific = 0;
};

struct LockedRect {
    int32_t pitch = 0;
    uint8_t* bits = nullptr;
};

struct SurfaceDesc {
    uint32_t width = 0, height = 0, format = 0;
};

class Unknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~Unknown() = default;
};

class Surface9 : public Unknown {
public:
    virtual HRESULT GetDesc(SurfaceDesc& desc) = 0;
    virtual HRESULT LockRect(LockedRect& locked, bool readOnly) = 0;
    virtual HRESULT UnlockRect() = 0;
};

// A picture is decoded between BeginFrame, which names the surface it goes into, and EndFrame.
class VideoDecoder9 : public Unknown {
public:
    virtual HRESULT BeginFrame(Surface9* target) = 0;
    virtual HRESULT EndFrame() = 0;
};

class Device9 : public Unknown {
public:
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT GetBackBuffer(uint32_t swapChain, uint32_t buffer, uint32_t type, Surface9** backBuffer) = 0;
    // Whole source to whole destination when the rectangles are null.
    virtual HRESULT StretchRect(Surface9* source, const void* sourceRect, Surface9* dest, const void* destRect,
                                uint32_t filter) = 0;
    // The whole back buffer into the device window when every argument is null.
    virtual HRESULT Present(const void* sourceRect, const void* destRect, void* window, const void* region) = 0;
};

class Direct3D9 : public Unknown {
public:
    virtual HRESULT GetAdapterDisplayMode(uint32_t adapter, DisplayMode& mode) = 0;
    virtual HRESULT CreateDevice(uint32_t adapter, uint32_t deviceType, void* focusWindow, uint32_t behaviourFlags,
                                 PresentParameters& parameters, Device9** device) = 0;
};

class VideoDecoderService : public Unknown {
public:
    // Lists are the service's: the caller frees them with GpuPlatform::FreeList.
    virtual HRESULT GetDecoderDeviceGuids(uint32_t& count, Guid** guids) = 0;
    virtual HRESULT GetDecoderRenderTargets(const Guid& mode, uint32_t& count, uint32_t** formats) = 0;
    virtual HRESULT GetDecoderConfigurations(const Guid& mode, const VideoDesc& desc, uint32_t& count,
                                             DecoderConfig** configs) = 0;
    // backBuffers + 1 surfaces into surfaces[0..backBuffers].
    virtual HRESULT CreateSurface(uint32_t width, uint32_t height, uint32_t backBuffers, uint32_t format,
                                  uint32_t pool, uint32_t usage, uint32_t type, Surface9** surfaces) = 0;
    virtual HRESULT CreateVideoDecoder(const Guid& mode, const VideoDesc& desc, const DecoderConfig& config,
                                       Surface9** surfaces, uint32_t count, VideoDecoder9** decoder) = 0;
};

class DeviceManager9 : public Unknown {
public:
    virtual HRESULT ResetDevice(Device9* device, uint32_t resetToken) = 0;
    virtual HRESULT OpenDeviceHandle(DeviceHandle& handle) = 0;
    virtual HRESULT CloseDeviceHandle(DeviceHandle handle) = 0;
    virtual HRESULT GetVideoService(DeviceHandle handle, const Guid& iid, VideoDecoderService** service) = 0;
};

// The interface id of the decoder service.
Guid DecoderServiceIid();
// The configuration's "no encryption" value.
Guid NoEncryptGuid();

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

    // Run-time libraries: 0 when the library is not there; nullptr when it lacks the function.
    virtual LibraryHandle LoadLibrary(const char* name) = 0;
    virtual void* GetProcAddress(LibraryHandle library, const char* function) = 0;
    virtual void FreeLibrary(LibraryHandle library) = 0;
    // The functions found in "d3d9.dll" and "dxva2.dll".
    virtual Direct3D9* Direct3DCreate9(uint32_t sdkVersion) = 0;
    virtual HRESULT CreateDeviceManager(uint32_t& resetToken, DeviceManager9** manager) = 0;
    // Frees a list a service gave.
    virtual void FreeList(void* list) = 0;
    // True when the decoder writes its pictures into system memory, FFmpeg's own buffers standing for
    // the surfaces (the decoder then picks the first processor format offered).
    virtual bool SystemMemoryPictures() const = 0;
};

// The Linux default: enumeration works and finds no adapter; no library is there.
class NoGpuPlatform : public GpuPlatform {
public:
    bool EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) override;
    MonitorHandle MonitorFromWindow(void* window) override;
    LibraryHandle LoadLibrary(const char*) override { return 0; }
    void* GetProcAddress(LibraryHandle, const char*) override { return nullptr; }
    void FreeLibrary(LibraryHandle) override {}
    Direct3D9* Direct3DCreate9(uint32_t) override { return nullptr; }
    HRESULT CreateDeviceManager(uint32_t&, DeviceManager9**) override { return kE_FAIL; }
    void FreeList(void*) override {}
    bool SystemMemoryPictures() const override { return false; }
};

// The layer in use: the default until a test installs another (nullptr goes back).
GpuPlatform& CurrentGpuPlatform();
void UseGpuPlatform(GpuPlatform* platform);

}  // namespace platform
