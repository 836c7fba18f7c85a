// Floor 1, platform/ (includes nothing of ours).
// Client windows on Linux: a window handle is an X11 window id. Every id a client gives is checked
// here before anything else (SDL, the graphics layer) touches it, because Xlib ends the process on
// a request about a window that does not exist.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Receives the text of each X error caught on a connection other than ours (it may run on any
// thread that talks to the X server, inside Xlib: keep it short and never call Xlib from it).
using XErrorSink = void (*)(const std::string& text);

// Opens the process's X connection used for checks and installs an X error handler that hands
// the error's text to sink instead of ending the process. Call once before SDL starts its video
// part. False without a display (live view then plays without drawing), with error saying so.
bool InitWindowSystem(std::string& error, XErrorSink sink = nullptr);
// True when an X display was reached by InitWindowSystem.
bool HasWindowSystem();

// True when handle names an existing X11 window on the display.
bool IsWindow(void* handle);

// The size of the window's client area; false when it is no window.
bool GetClientSize(void* handle, int& width, int& height);

// The monitor showing the window's centre, as a small number above 0 (1 + the index of the
// screen's output), or 0 when the window is on no monitor or is no window.
uintptr_t MonitorFromWindow(void* handle);

// Number of X errors that the process's handler has caught (and survived).
uint64_t CaughtXErrorCount();

}  // namespace platform
