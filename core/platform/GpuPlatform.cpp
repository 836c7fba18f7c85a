// Floor 1, platform/ (includes nothing of ours).
#include "platform/GpuPlatform.h"

#include "platform/Window.h"

namespace platform {
namespace {
NoGpuPlatform g_default;
std::atomic<GpuPlatform*> g_current{nullptr};
}  // namespace

GpuPlatform& CurrentGpuPlatform() {
    GpuPlatform* p = g_current.load();
    return p ? *p : g_default;
}
void UseGpuPlatform(GpuPlatform* platform) { g_current.store(platform); }

bool NoGpuPlatform::EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) {
    adapters.clear();  // no adapter here can decode for us
    return true;
}
MonitorHandle NoGpuPlatform::MonitorFromWindow(void* window) { return platform::MonitorFromWindow(window); }

bool FakeGpuPlatform::EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) {
    std::lock_guard<std::mutex> g(m_);
    ++enumerations_;
    if (factoryFails_) return false;
    adapters = adapters_;
    return true;
}
MonitorHandle FakeGpuPlatform::MonitorFromWindow(void* window) {
    std::lock_guard<std::mutex> g(m_);
    return window ? windowMonitor_ : 0;
}
int FakeGpuPlatform::CreateDecoder(int adapterIndex, void*, int, int, int, uint64_t& token) {
    std::lock_guard<std::mutex> g(m_);
    lastAdapter_ = adapterIndex;
    if (createResult_ != 0) return createResult_;
    token = nextToken_++;
    ++made_;
    ++live_;
    return 0;
}
void FakeGpuPlatform::DestroyDecoder(uint64_t token) {
    std::lock_guard<std::mutex> g(m_);
    if (token != 0 && live_ > 0) --live_;
}
uint32_t FakeGpuPlatform::Present(uint64_t, int, int) {
    std::lock_guard<std::mutex> g(m_);
    ++presents_;
    if (!presentQueue_.empty()) {
        uint32_t r = presentQueue_.front();
        presentQueue_.pop_front();
        return r;
    }
    return presentResult_;
}
void FakeGpuPlatform::SetFactoryFails(bool fails) { std::lock_guard<std::mutex> g(m_); factoryFails_ = fails; }
void FakeGpuPlatform::SetAdapters(std::vector<GpuAdapterDesc> adapters) { std::lock_guard<std::mutex> g(m_); adapters_ = std::move(adapters); }
void FakeGpuPlatform::SetWindowMonitor(MonitorHandle monitor) { std::lock_guard<std::mutex> g(m_); windowMonitor_ = monitor; }
void FakeGpuPlatform::SetCreateDecoderResult(int result) { std::lock_guard<std::mutex> g(m_); createResult_ = result; }
void FakeGpuPlatform::SetPresentResult(uint32_t result) { std::lock_guard<std::mutex> g(m_); presentResult_ = result; }
void FakeGpuPlatform::QueuePresentResults(std::vector<uint32_t> results) {
    std::lock_guard<std::mutex> g(m_);
    for (uint32_t r : results) presentQueue_.push_back(r);
}
int FakeGpuPlatform::enumerations() const { std::lock_guard<std::mutex> g(m_); return enumerations_; }
int FakeGpuPlatform::decodersMade() const { std::lock_guard<std::mutex> g(m_); return made_; }
int FakeGpuPlatform::liveDecoders() const { std::lock_guard<std::mutex> g(m_); return live_; }
int FakeGpuPlatform::presents() const { std::lock_guard<std::mutex> g(m_); return presents_; }
int FakeGpuPlatform::lastAdapterIndex() const { std::lock_guard<std::mutex> g(m_); return lastAdapter_; }

}  // namespace platform
