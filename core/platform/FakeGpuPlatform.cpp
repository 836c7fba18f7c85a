// Floor 1, platform/ (includes nothing of ours).
#include "platform/FakeGpuPlatform.h"

#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {
// Every decoder mode the fake offers by default.
const char* const kDefaultModes[] = {
    "ee27417f-5e28-4e65-beea-1d26b508adc9", "86695f12-340e-4f04-9fd3-9253dd327460",
    "1b81be69-a0c7-11d3-b984-00c04f2e73c5", "1b81be68-a0c7-11d3-b984-00c04f2e73c5",
    "604f8e68-4951-4c54-88fe-abd25c15b3d6", "1b81bea4-a0c7-11d3-b984-00c04f2e73c5",
    "1b81bea3-a0c7-11d3-b984-00c04f2e73c5", "5b11d51b-2f4c-4452-bcc3-09f2a1160cc0",
    "463707f8-a1d0-4585-876d-83aa6d60b89e",
};
// Tells apart objects of the same C++ type: decoder surfaces and back buffers are both FSurface,
// but only kSurface counts in liveSurfaces() and is accepted by BeginFrame.
enum Kind { kD3D, kDevice, kManager, kService, kSurface, kBackBuffer, kDecoder };

// Hands out a list the way the platform does: the caller owns it and gives it back through
// FreeList, which uses std::free, hence malloc here. An empty vector still gets room for one
// element, so the caller receives a real pointer to give back and given stays comparable with
// listsFreed_.
template <class T>
T* CopyList(const std::vector<T>& v, int& given) {
    T* p = static_cast<T*>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (!p) return nullptr;
    std::copy(v.begin(), v.end(), p);
    ++given;
    return p;
}
}  // namespace

// What every fake object shares: its count, and the check that it is still alive when called.
struct FakeGpuPlatform::Object {
    FakeGpuPlatform* fake = nullptr;
    int kind = 0;
    // A new object already carries the reference of whoever asked for it, so one Release brings it
    // to zero.
    uint32_t refs = 1;
    virtual ~Object() = default;
    // Takes the fake's lock; counts a violation for a call on a released object.
    std::unique_lock<std::mutex> Enter(const std::string& call) {
        // The caller keeps the returned lock for its whole body. Until then it must not call Add,
        // Drop or any other entering method of the same fake, because std::mutex is not recursive
        // and the thread would block itself.
        std::unique_lock<std::mutex> g(fake->m_);
        fake->Note(call);
        if (refs == 0) ++fake->violations_;
        return g;
    }
    // A released object stays at zero: the call is counted as a violation by Enter, and the object
    // is not revived.
    uint32_t Add() {
        auto g = Enter("AddRef");
        return refs == 0 ? 0 : ++refs;
    }
    // Stops at zero, so releasing once too often gives a violation instead of wrapping the
    // unsigned count round to 4294967295. The object is not deleted here; the fake keeps it, so
    // that late calls can still be noticed.
    uint32_t Drop() {
        auto g = Enter("Release");
        return refs == 0 ? 0 : --refs;
    }
};

namespace {
using Object = FakeGpuPlatform::Object;

struct FSurface : Surface9, Object {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bits;
    int32_t pitch = 0;
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT GetDesc(SurfaceDesc& d) override {
        auto g = Enter("GetDesc");
        d = SurfaceDesc{width, height, kFormatNV12};
        return kS_OK;
    }
    HRESULT LockRect(LockedRect& locked, bool) override;
    HRESULT UnlockRect() override {
        auto g = Enter("UnlockRect");
        return kS_OK;
    }
};

struct FDecoder : VideoDecoder9, Object {
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT BeginFrame(Surface9* target) override;
    HRESULT EndFrame() override;
};
}  // namespace

// The fake's own friends: they reach its state through these helpers.
struct FakeAccess {
    // Both helpers read the fake's state without locking, so they are called with the lock from
    // Enter held.
    static HRESULT Answer(FakeGpuPlatform& f, const std::string& call);
    static int32_t LockPitch(FakeGpuPlatform& f);
};

namespace {
// The pixel memory is made at the first successful lock and kept, so later locks see what was
// written before. A scripted failure returns ahead of that and leaves both the surface and locked
// untouched.
HRESULT FSurface::LockRect(LockedRect& locked, bool) {
    auto g = Enter("LockRect");
    HRESULT hr = FakeAccess::Answer(*fake, "LockRect");
    if (Failed(hr)) return hr;
    if (bits.empty()) {
        pitch = FakeAccess::LockPitch(*fake);
        // A row can't be shorter than the picture is wide: with width 1920, a set pitch of 1000
        // becomes 1920 and one of 2048 stays.
        if (pitch < static_cast<int32_t>(width)) pitch = static_cast<int32_t>(width);
        // NV12 has a full-height luma plane followed by a half-height chroma plane with the same
        // pitch. For a height of 1080 and a pitch of 2048 that is 2048 * (1080 + 540) = 3317760
        // bytes, all zero at first.
        bits.assign(static_cast<size_t>(pitch) * (height + height / 2), 0);
    }
    locked.pitch = pitch;
    locked.bits = bits.data();
    return kS_OK;
}

struct FDevice : Device9, Object {
    // Does not own the object; the fake's object list does. It may point to a back buffer whose
    // count has dropped to zero, which GetBackBuffer checks for.
    FSurface* backBuffer = nullptr;
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT BeginScene() override {
        auto g = Enter("BeginScene");
        return FakeAccess::Answer(*fake, "BeginScene");
    }
    HRESULT EndScene() override {
        auto g = Enter("EndScene");
        return FakeAccess::Answer(*fake, "EndScene");
    }
    HRESULT GetBackBuffer(uint32_t, uint32_t, uint32_t, Surface9** out) override;
    HRESULT StretchRect(Surface9* source, const void*, Surface9* dest, const void*, uint32_t) override;
    HRESULT Present(const void*, const void*, void*, const void*) override {
        auto g = Enter("Present");
        return FakeAccess::Answer(*fake, "Present");
    }
};
}  // namespace

// Gives the objects in this file access to the fake's private state. Several functions return
// references to that state and none of them locks, so each is for use inside a method that holds
// the lock from Enter.
struct FakeMaker {
    template <class T> static T* Make(FakeGpuPlatform& f, int kind) { return f.Make<T>(kind); }
    static void Drawn(FakeGpuPlatform& f, const Surface9* s) { f.drawn_.push_back(s); }
    static void Surface(FakeGpuPlatform& f, Surface9* s) { f.surfaces_.push_back(s); }
    static FakeGpuPlatform::DeviceArgs& Device(FakeGpuPlatform& f) { return f.device_; }
    static FakeGpuPlatform::SurfaceArgs& Surfaces(FakeGpuPlatform& f) { return f.surfaceArgs_; }
    static Guid& Mode(FakeGpuPlatform& f) { return f.decoderMode_; }
    static uint32_t& DisplayAdapter(FakeGpuPlatform& f) { return f.displayModeAdapter_; }
    static size_t Adapters(FakeGpuPlatform& f) { return f.adapters_.size(); }
    static int& Violations(FakeGpuPlatform& f) { return f.violations_; }
    static int& Given(FakeGpuPlatform& f) { return f.listsGiven_; }
    static const std::vector<Guid>& Modes(FakeGpuPlatform& f) { return f.modes_; }
    // Searches in the order the lists were set, so the first list given for a mode is the one that
    // counts. A mode without a list offers NV12 alone.
    static std::vector<uint32_t> Targets(FakeGpuPlatform& f, const Guid& mode) {
        for (auto& t : f.targets_)
            if (t.first == mode) return t.second;
        return {kFormatNV12};
    }
    static const std::vector<DecoderConfig>& Configs(FakeGpuPlatform& f) { return f.configs_; }
};

HRESULT FakeAccess::Answer(FakeGpuPlatform& f, const std::string& call) { return f.Answer(call); }

namespace {
HRESULT FDecoder::BeginFrame(Surface9* target) {
    auto g = Enter("BeginFrame");
    auto* o = dynamic_cast<FSurface*>(target);
    // A null target, a foreign object, a released surface and a back buffer each count as one
    // violation. The call still returns the scripted result, so misuse shows in violations() and
    // not in the HRESULT.
    if (!o || o->refs == 0 || o->kind != kSurface) ++FakeMaker::Violations(*fake);
    return FakeAccess::Answer(*fake, "BeginFrame");
}
HRESULT FDecoder::EndFrame() {
    auto g = Enter("EndFrame");
    return FakeAccess::Answer(*fake, "EndFrame");
}
}  // namespace
int32_t FakeAccess::LockPitch(FakeGpuPlatform& f) { return f.lockPitch_; }

namespace {
HRESULT FDevice::GetBackBuffer(uint32_t, uint32_t, uint32_t, Surface9** out) {
    auto g = Enter("GetBackBuffer");
    *out = nullptr;
    HRESULT hr = FakeAccess::Answer(*fake, "GetBackBuffer");
    if (Failed(hr)) return hr;
    // Repeated calls return the same object with one more reference each: two calls give a count
    // of 2, and two releases bring it to 0, after which the next call makes a new one. The count
    // is raised directly because AddRef would try to take the lock already held here.
    if (!backBuffer || backBuffer->refs == 0) backBuffer = FakeMaker::Make<FSurface>(*fake, kBackBuffer);
    else ++backBuffer->refs;
    *out = backBuffer;
    return kS_OK;
}

HRESULT FDevice::StretchRect(Surface9* source, const void*, Surface9* dest, const void*, uint32_t) {
    auto g = Enter("StretchRect");
    // Each released surface counts by itself, so a released source and a released destination give
    // two violations. Null passes uncounted.
    for (Surface9* s : {source, dest})
        if (auto* o = dynamic_cast<FSurface*>(s); o && o->refs == 0) ++FakeMaker::Violations(*fake);
    // Recorded ahead of the scripted answer, so drawnSurfaces() also lists the sources of draws
    // that failed.
    FakeMaker::Drawn(*fake, source);
    return FakeAccess::Answer(*fake, "StretchRect");
}

struct FService : VideoDecoderService, Object {
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT GetDecoderDeviceGuids(uint32_t& count, Guid** guids) override {
        auto g = Enter("GetDecoderDeviceGuids");
        // The outputs are cleared before the result is decided, so a failing call leaves a count
        // of zero and a null list, with nothing to free.
        count = 0;
        *guids = nullptr;
        HRESULT hr = FakeAccess::Answer(*fake, "GetDecoderDeviceGuids");
        if (Failed(hr)) return hr;
        *guids = CopyList(FakeMaker::Modes(*fake), FakeMaker::Given(*fake));
        count = static_cast<uint32_t>(FakeMaker::Modes(*fake).size());
        return kS_OK;
    }
    HRESULT GetDecoderRenderTargets(const Guid& mode, uint32_t& count, uint32_t** formats) override {
        auto g = Enter("GetDecoderRenderTargets");
        count = 0;
        *formats = nullptr;
        HRESULT hr = FakeAccess::Answer(*fake, "GetDecoderRenderTargets");
        if (Failed(hr)) return hr;
        // Targets returns its list by value, so it is held in a local while it is copied and
        // counted.
        auto t = FakeMaker::Targets(*fake, mode);
        *formats = CopyList(t, FakeMaker::Given(*fake));
        count = static_cast<uint32_t>(t.size());
        return kS_OK;
    }
    HRESULT GetDecoderConfigurations(const Guid&, const VideoDesc&, uint32_t& count, DecoderConfig** configs) override {
        auto g = Enter("GetDecoderConfigurations");
        count = 0;
        *configs = nullptr;
        HRESULT hr = FakeAccess::Answer(*fake, "GetDecoderConfigurations");
        if (Failed(hr)) return hr;
        *configs = CopyList(FakeMaker::Configs(*fake), FakeMaker::Given(*fake));
        count = static_cast<uint32_t>(FakeMaker::Configs(*fake).size());
        return kS_OK;
    }
    HRESULT CreateSurface(uint32_t width, uint32_t height, uint32_t backBuffers, uint32_t format, uint32_t pool,
                          uint32_t usage, uint32_t type, Surface9** surfaces) override {
        auto g = Enter("CreateSurface");
        // Stored before the answer is known, so that lastSurfaces() shows the request even when it
        // is refused.
        FakeMaker::Surfaces(*fake) = FakeGpuPlatform::SurfaceArgs{width, height, backBuffers, format, pool, usage, type};
        HRESULT hr = FakeAccess::Answer(*fake, "CreateSurface");
        if (Failed(hr)) return hr;
        // Makes one surface more than backBuffers, as the Direct3D 9 call does: backBuffers = 19
        // yields 20 surfaces, and the caller's array must have room for all of them. Each one
        // starts with a reference that the caller has to release.
        for (uint32_t i = 0; i <= backBuffers; ++i) {
            auto* s = FakeMaker::Make<FSurface>(*fake, kSurface);
            s->width = width;
            s->height = height;
            FakeMaker::Surface(*fake, s);
            surfaces[i] = s;
        }
        return kS_OK;
    }
    HRESULT CreateVideoDecoder(const Guid& mode, const VideoDesc&, const DecoderConfig&, Surface9** surfaces,
                               uint32_t count, VideoDecoder9** decoder) override {
        auto g = Enter("CreateVideoDecoder");
        *decoder = nullptr;
        // Every null, foreign or released entry counts as a violation, but creation goes on. The
        // decoder takes no references to the surfaces, so their counts remain entirely the
        // caller's business.
        for (uint32_t i = 0; i < count; ++i)
            if (auto* o = dynamic_cast<FSurface*>(surfaces[i]); !o || o->refs == 0) ++FakeMaker::Violations(*fake);
        FakeMaker::Mode(*fake) = mode;
        HRESULT hr = FakeAccess::Answer(*fake, "CreateVideoDecoder");
        if (Failed(hr)) return hr;
        *decoder = FakeMaker::Make<FDecoder>(*fake, kDecoder);
        return kS_OK;
    }
};

struct FManager : DeviceManager9, Object {
    // The last handle given out. It only grows, so the handles are 1, 2, 3 and so on, and closing
    // one does not make its number available again.
    DeviceHandle open = 0;
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT ResetDevice(Device9* device, uint32_t) override {
        auto g = Enter("ResetDevice");
        // Refused before Answer is asked, so a null device uses up no queued result.
        if (!device) return kE_FAIL;
        return FakeAccess::Answer(*fake, "ResetDevice");
    }
    HRESULT OpenDeviceHandle(DeviceHandle& handle) override {
        auto g = Enter("OpenDeviceHandle");
        handle = 0;
        HRESULT hr = FakeAccess::Answer(*fake, "OpenDeviceHandle");
        if (Failed(hr)) return hr;
        handle = ++open;
        return kS_OK;
    }
    HRESULT CloseDeviceHandle(DeviceHandle) override {
        auto g = Enter("CloseDeviceHandle");
        return FakeAccess::Answer(*fake, "CloseDeviceHandle");
    }
    HRESULT GetVideoService(DeviceHandle handle, const Guid& iid, VideoDecoderService** service) override {
        auto g = Enter("GetVideoService");
        *service = nullptr;
        // Handle 0 is what a failed OpenDeviceHandle leaves behind, so going on after that failure
        // ends here with kE_FAIL, as does asking for any other interface.
        if (handle <= 0 || iid != DecoderServiceIid()) return kE_FAIL;
        HRESULT hr = FakeAccess::Answer(*fake, "GetVideoService");
        if (Failed(hr)) return hr;
        *service = FakeMaker::Make<FService>(*fake, kService);
        return kS_OK;
    }
};

struct FD3D : Direct3D9, Object {
    uint32_t AddRef() override { return Add(); }
    uint32_t Release() override { return Drop(); }
    HRESULT GetAdapterDisplayMode(uint32_t adapter, DisplayMode& mode) override {
        auto g = Enter("GetAdapterDisplayMode");
        // Noted before the range check, so lastDisplayModeAdapter() shows an index that was out of
        // range too.
        FakeMaker::DisplayAdapter(*fake) = adapter;
        if (adapter >= FakeMaker::Adapters(*fake)) return kD3DERR_INVALIDCALL;
        HRESULT hr = FakeAccess::Answer(*fake, "GetAdapterDisplayMode");
        if (Failed(hr)) return hr;
        mode = DisplayMode{1920, 1080, 60, kFormatX8R8G8B8};
        return kS_OK;
    }
    HRESULT CreateDevice(uint32_t adapter, uint32_t type, void* focus, uint32_t flags, PresentParameters& pp,
                         Device9** device) override {
        auto g = Enter("CreateDevice");
        *device = nullptr;
        FakeMaker::Device(*fake) = FakeGpuPlatform::DeviceArgs{adapter, type, flags, focus, pp};
        // Needs an adapter from the current list and at least one window, either in the present
        // parameters or as the focus window. With two adapters, indices 0 and 1 pass and 2 is
        // invalid.
        if (adapter >= FakeMaker::Adapters(*fake) || (!pp.deviceWindow && !focus)) return kD3DERR_INVALIDCALL;
        HRESULT hr = FakeAccess::Answer(*fake, "CreateDevice");
        if (Failed(hr)) return hr;
        *device = FakeMaker::Make<FDevice>(*fake, kDevice);
        return kS_OK;
    }
};
}  // namespace

template <class T>
T* FakeGpuPlatform::Make(int kind) {
    auto o = std::make_unique<T>();
    o->fake = this;
    o->kind = kind;
    T* p = o.get();
    objects_.push_back(std::move(o));
    return p;
}

// Without further setup the fake describes working hardware: all default modes, and one
// configuration with ConfigBitstreamRaw = 1 and no encryption. Tests then take away or replace
// what they need.
FakeGpuPlatform::FakeGpuPlatform() {
    for (const char* m : kDefaultModes) modes_.push_back(GuidFromText(m));
    DecoderConfig c;
    c.ConfigBitstreamRaw = 1;
    c.guidConfigBitstreamEncryption = NoEncryptGuid();
    configs_.push_back(c);
}
FakeGpuPlatform::~FakeGpuPlatform() = default;

// Runs with the lock held, and so does the observer: it must not call back into the fake's locking
// methods, or the thread would block itself. The call is already in calls_ and counts_ when the
// observer runs.
void FakeGpuPlatform::Note(const std::string& call) {
    calls_.push_back(call);
    ++counts_[call];
    if (observer_) observer_(call);
}

// Queued results go first, one per call, then the standing result, then kS_OK. With kE_FAIL and
// kS_OK queued for "Present" and a standing kE_FAIL, successive calls get kE_FAIL, kS_OK, and from
// then on kE_FAIL. Only calls that ask here can be scripted; AddRef, Release, GetDesc and
// UnlockRect, for instance, do not.
HRESULT FakeGpuPlatform::Answer(const std::string& call) {
    auto q = queues_.find(call);
    if (q != queues_.end() && !q->second.empty()) {
        HRESULT hr = q->second.front();
        q->second.pop_front();
        return hr;
    }
    auto s = standing_.find(call);
    return s == standing_.end() ? kS_OK : s->second;
}

bool FakeGpuPlatform::EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) {
    std::lock_guard<std::mutex> g(m_);
    // Counted apart from calls(), and also when the factory fails; adapters then keeps what the
    // caller had in it.
    ++enumerations_;
    if (factoryFails_) return false;
    adapters = adapters_;
    return true;
}
MonitorHandle FakeGpuPlatform::MonitorFromWindow(void* window) {
    std::lock_guard<std::mutex> g(m_);
    return window ? windowMonitor_ : 0;
}
LibraryHandle FakeGpuPlatform::LoadLibrary(const char* name) {
    std::lock_guard<std::mutex> g(m_);
    Note("LoadLibrary");
    if (std::find(missingLibraries_.begin(), missingLibraries_.end(), name) != missingLibraries_.end()) return 0;
    // Each load gets a handle of its own, even for a name already loaded, so each needs its own
    // FreeLibrary before loadedLibraries() returns to zero.
    LibraryHandle h = nextLibrary_++;
    loaded_[h] = name;
    return h;
}
void* FakeGpuPlatform::GetProcAddress(LibraryHandle library, const char* function) {
    std::lock_guard<std::mutex> g(m_);
    Note("GetProcAddress");
    if (!loaded_.count(library)) return nullptr;
    if (std::find(missingFunctions_.begin(), missingFunctions_.end(), function) != missingFunctions_.end()) return nullptr;
    return reinterpret_cast<void*>(library);  // stands for the function's address
}
void FakeGpuPlatform::FreeLibrary(LibraryHandle library) {
    std::lock_guard<std::mutex> g(m_);
    Note("FreeLibrary");
    auto it = loaded_.find(library);
    // Erasing the entry on the first free is what makes a second free of the same handle arrive
    // here as a violation.
    if (it == loaded_.end()) {
        ++violations_;
        return;
    }
    freedLibraries_.push_back(it->second);
    loaded_.erase(it);
}
Direct3D9* FakeGpuPlatform::Direct3DCreate9(uint32_t sdkVersion) {
    std::lock_guard<std::mutex> g(m_);
    Note("Direct3DCreate9");
    // The version is compared first, so a wrong one returns null without using up a queued result.
    if (sdkVersion != kSdkVersion || Failed(Answer("Direct3DCreate9"))) return nullptr;
    return Make<FD3D>(kD3D);
}
HRESULT FakeGpuPlatform::CreateDeviceManager(uint32_t& resetToken, DeviceManager9** manager) {
    std::lock_guard<std::mutex> g(m_);
    Note("CreateDeviceManager");
    *manager = nullptr;
    HRESULT hr = Answer("CreateDeviceManager");
    if (Failed(hr)) return hr;
    resetToken = 7;
    *manager = Make<FManager>(kManager);
    return kS_OK;
}
void FakeGpuPlatform::FreeList(void* list) {
    // Null is not counted, so freeing the null list of a failed call keeps listsFreed() in step
    // with listsGiven().
    if (!list) return;
    std::lock_guard<std::mutex> g(m_);
    ++listsFreed_;
    std::free(list);
}

void FakeGpuPlatform::SetResult(const std::string& call, HRESULT hr) { std::lock_guard<std::mutex> g(m_); standing_[call] = hr; }
void FakeGpuPlatform::QueueResults(const std::string& call, std::vector<HRESULT> results) {
    std::lock_guard<std::mutex> g(m_);
    for (HRESULT r : results) queues_[call].push_back(r);
}
void FakeGpuPlatform::SetFactoryFails(bool fails) { std::lock_guard<std::mutex> g(m_); factoryFails_ = fails; }
void FakeGpuPlatform::SetAdapters(std::vector<GpuAdapterDesc> adapters) { std::lock_guard<std::mutex> g(m_); adapters_ = std::move(adapters); }
void FakeGpuPlatform::SetWindowMonitor(MonitorHandle monitor) { std::lock_guard<std::mutex> g(m_); windowMonitor_ = monitor; }
void FakeGpuPlatform::SetLibraryMissing(const std::string& name) { std::lock_guard<std::mutex> g(m_); missingLibraries_.push_back(name); }
void FakeGpuPlatform::SetFunctionMissing(const std::string& name) { std::lock_guard<std::mutex> g(m_); missingFunctions_.push_back(name); }
void FakeGpuPlatform::SetOfferedModes(std::vector<Guid> modes) { std::lock_guard<std::mutex> g(m_); modes_ = std::move(modes); }
void FakeGpuPlatform::SetRenderTargets(const Guid& mode, std::vector<uint32_t> formats) {
    std::lock_guard<std::mutex> g(m_);
    targets_.emplace_back(mode, std::move(formats));
}
void FakeGpuPlatform::SetConfigurations(std::vector<DecoderConfig> configs) { std::lock_guard<std::mutex> g(m_); configs_ = std::move(configs); }
// Reaches only surfaces whose memory is not yet allocated; one that has been locked keeps its
// earlier pitch.
void FakeGpuPlatform::SetLockPitch(int32_t pitch) { std::lock_guard<std::mutex> g(m_); lockPitch_ = pitch; }
void FakeGpuPlatform::SetCallObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> g(m_);
    observer_ = std::move(observer);
}

int FakeGpuPlatform::enumerations() const { std::lock_guard<std::mutex> g(m_); return enumerations_; }
int FakeGpuPlatform::liveObjects() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(objects_.begin(), objects_.end(), [](auto& o) { return o->refs > 0; }));
}
// Sums the counts, where liveObjects() counts objects: a device held once and a back buffer held
// twice give 3 here and 2 there.
int FakeGpuPlatform::references() const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (auto& o : objects_) n += static_cast<int>(o->refs);
    return n;
}
int FakeGpuPlatform::liveSurfaces() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(objects_.begin(), objects_.end(), [](auto& o) { return o->kind == kSurface && o->refs > 0; }));
}
int FakeGpuPlatform::loadedLibraries() const { std::lock_guard<std::mutex> g(m_); return static_cast<int>(loaded_.size()); }
std::vector<std::string> FakeGpuPlatform::freedLibraries() const { std::lock_guard<std::mutex> g(m_); return freedLibraries_; }
int FakeGpuPlatform::violations() const { std::lock_guard<std::mutex> g(m_); return violations_; }
int FakeGpuPlatform::count(const std::string& call) const {
    std::lock_guard<std::mutex> g(m_);
    // Looks the name up with find, because operator[] would insert an entry and is not available
    // in a const method.
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}
std::vector<std::string> FakeGpuPlatform::calls() const { std::lock_guard<std::mutex> g(m_); return calls_; }
int FakeGpuPlatform::listsGiven() const { std::lock_guard<std::mutex> g(m_); return listsGiven_; }
int FakeGpuPlatform::listsFreed() const { std::lock_guard<std::mutex> g(m_); return listsFreed_; }
FakeGpuPlatform::DeviceArgs FakeGpuPlatform::lastDevice() const { std::lock_guard<std::mutex> g(m_); return device_; }
FakeGpuPlatform::SurfaceArgs FakeGpuPlatform::lastSurfaces() const { std::lock_guard<std::mutex> g(m_); return surfaceArgs_; }
Guid FakeGpuPlatform::lastDecoderMode() const { std::lock_guard<std::mutex> g(m_); return decoderMode_; }
uint32_t FakeGpuPlatform::lastDisplayModeAdapter() const { std::lock_guard<std::mutex> g(m_); return displayModeAdapter_; }
std::vector<const Surface9*> FakeGpuPlatform::drawnSurfaces() const { std::lock_guard<std::mutex> g(m_); return drawn_; }
// The pointers remain valid after the surfaces are released, up to the end of the fake, so they
// can still be compared with drawnSurfaces().
std::vector<Surface9*> FakeGpuPlatform::madeSurfaces() const { std::lock_guard<std::mutex> g(m_); return surfaces_; }

// Takes no lock itself, because LockRect and UnlockRect each do. Both calls therefore appear in
// calls(), and LockRect uses up a queued result if there is one. The returned pointer outlives the
// unlock because the surface keeps its memory.
uint8_t* FakeGpuPlatform::SurfaceBits(Surface9* surface, int32_t& pitch) {
    LockedRect r;
    if (Failed(surface->LockRect(r, false))) return nullptr;
    surface->UnlockRect();
    pitch = r.pitch;
    return r.bits;
}

}  // namespace platform
