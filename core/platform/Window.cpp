// Floor 1, platform/ (includes nothing of ours).
#include "platform/Window.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex g_mutex;                 // guards the check connection and the error slot
Display* g_display = nullptr;       // our own connection, used only for checks
std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_errors{0};
int g_lastError = 0;                // error code of the last failed check request (under g_mutex)
std::atomic<XErrorSink> g_sink{nullptr};  // where the texts of caught errors of other connections go

// Replaces Xlib's default handler, which ends the process. Errors of our check connection are
// recorded for the check; the texts of others (a client window destroyed while SDL still wraps it)
// go to the caller's sink.
int NonFatalXErrorHandler(Display* display, XErrorEvent* event) {
    g_errors.fetch_add(1);
    if (display == g_display) {
        g_lastError = event->error_code;
        return 0;
    }
    char text[128] = {0};
    XGetErrorText(display, event->error_code, text, sizeof text - 1);
    if (XErrorSink sink = g_sink.load())
        sink(std::string("X error caught: ") + text + ", request " + std::to_string(int(event->request_code)));
    return 0;
}

}  // namespace

bool InitWindowSystem(std::string& error, XErrorSink sink) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (sink) g_sink.store(sink);
    if (g_started.load()) {
        if (!g_display) error = "no X display: live view plays without drawing";
        return g_display != nullptr;
    }
    g_started.store(true);
    XInitThreads();
    g_display = XOpenDisplay(nullptr);
    XSetErrorHandler(NonFatalXErrorHandler);
    if (!g_display) error = "no X display: live view plays without drawing";
    return g_display != nullptr;
}

bool HasWindowSystem() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_display != nullptr;
}

namespace {
// Asks the server about the window on our check connection; g_mutex held.
bool QueryLocked(void* handle, XWindowAttributes& attrs) {
    if (!g_display || !handle) return false;
    uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    if (id > 0x1FFFFFFFu) return false;  // X ids have 29 bits
    // Our handler may have been replaced by a library after start-up: put it back for the check.
    XErrorHandler previous = XSetErrorHandler(NonFatalXErrorHandler);
    g_lastError = 0;
    Status ok = XGetWindowAttributes(g_display, static_cast<::Window>(id), &attrs);
    XSync(g_display, False);
    if (previous != NonFatalXErrorHandler) XSetErrorHandler(previous);
    return ok != 0 && g_lastError == 0;
}
}  // namespace

bool IsWindow(void* handle) {
    std::lock_guard<std::mutex> g(g_mutex);
    XWindowAttributes attrs;
    return QueryLocked(handle, attrs);
}

bool GetClientSize(void* handle, int& width, int& height) {
    std::lock_guard<std::mutex> g(g_mutex);
    XWindowAttributes attrs;
    if (!QueryLocked(handle, attrs)) return false;
    width = attrs.width;
    height = attrs.height;
    return true;
}

uintptr_t MonitorFromWindow(void* handle) {
    std::lock_guard<std::mutex> g(g_mutex);
    XWindowAttributes attrs;
    if (!QueryLocked(handle, attrs)) return 0;
    // Where the window's centre lies on its screen; outside the screen means no monitor.
    ::Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(g_display, static_cast<::Window>(reinterpret_cast<uintptr_t>(handle)), attrs.root,
                          attrs.width / 2, attrs.height / 2, &x, &y, &child);
    XSync(g_display, False);
    Screen* s = attrs.screen;
    if (!s || x < 0 || y < 0 || x >= WidthOfScreen(s) || y >= HeightOfScreen(s)) return 0;
    return 1 + static_cast<uintptr_t>(XScreenNumberOfScreen(s));
}

uint64_t CaughtXErrorCount() { return g_errors.load(); }

}  // namespace platform
