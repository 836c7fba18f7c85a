// Floor 1, platform/ (includes nothing of ours).
#include "platform/GpuPlatform.h"

#include <cstdio>
#include <cstring>

#include "platform/Window.h"

namespace platform {
namespace {
// Routes callers to the adapter layer in use and converts GUIDs to and from text. This fallback
// object serves while g_current is null, so CurrentGpuPlatform can return a reference in either
// case.
NoGpuPlatform g_default;
std::atomic<GpuPlatform*> g_current{nullptr};
}  // namespace

bool Guid::operator==(const Guid& o) const {
    return d1 == o.d1 && d2 == o.d2 && d3 == o.d3 && std::memcmp(d4, o.d4, sizeof d4) == 0;
}

std::string Guid::Text() const {
    char b[40];
    std::snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, d4[0], d4[1], d4[2],
                  d4[3], d4[4], d4[5], d4[6], d4[7]);
    return b;
}

Guid GuidFromText(const char* text) {
    Guid g;
    unsigned a = 0, b = 0, c = 0, e[8] = {};
    // The length counts 32 digits and 4 hyphens. The widths in the format are only maxima and
    // sscanf ignores what follows the last field, so the count of 11 alone would not be enough.
    if (!text || std::strlen(text) != 36 ||
        std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &e[0], &e[1], &e[2], &e[3], &e[4], &e[5],
                    &e[6], &e[7]) != 11)
        return Guid{};
    // %x stores a whole unsigned int, so the fields go through wider temporaries; scanning
    // straight into d2 or d4 would overwrite their neighbours.
    g.d1 = a;
    g.d2 = static_cast<uint16_t>(b);
    g.d3 = static_cast<uint16_t>(c);
    for (int i = 0; i < 8; ++i) g.d4[i] = static_cast<uint8_t>(e[i]);
    return g;
}

Guid DecoderServiceIid() { return GuidFromText("fc51a551-d5e7-11d9-af55-00054e43ff02"); }
Guid NoEncryptGuid() { return GuidFromText("1b81bed0-a0c7-11d3-b984-00c04f2e73c5"); }

GpuPlatform& CurrentGpuPlatform() {
    // One load serves both the test and the dereference, so a concurrent UseGpuPlatform cannot
    // slip a null in between.
    GpuPlatform* p = g_current.load();
    return p ? *p : g_default;
}
// Only the pointer is kept: the caller owns the object and keeps it alive while it is installed.
void UseGpuPlatform(GpuPlatform* platform) { g_current.store(platform); }

bool NoGpuPlatform::EnumerateAdapters(std::vector<GpuAdapterDesc>& adapters) {
    adapters.clear();  // no adapter here can decode for us
    return true;
}
// The qualified name picks the free function; unqualified, the call would find this method and
// recurse.
MonitorHandle NoGpuPlatform::MonitorFromWindow(void* window) { return platform::MonitorFromWindow(window); }

}  // namespace platform
