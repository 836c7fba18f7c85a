// Helpers for live-view tests: a recording client callback, generated media, a local RTSP
// server, TCP servers that never answer, and X11 windows whose pixels can be read back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alpr/LicensePlateRecognitionResult.h"
#include "base/ClientObject.h"
#include "support/TempDir.h"

namespace zt {

// The library's settings for a test that plays cameras: base folder (and so the log) in folder,
// processor decoding, plate detection on or off.
void UseTestSettings(const std::string& folder, bool plateDetection);

struct Event {
    uint32_t msg;
    int32_t v1, v2;
    int flag = -1;  // a yes/no payload (CAMERA_SUPPORT_AUDIO): 0 or 1; -1 without one
};

// Installs itself as the client callback; answers GET_ENABLE_PLATE_DETECT with plateDetect.
class EventRecorder {
public:
    EventRecorder();
    ~EventRecorder();
    std::vector<Event> events() const;
    std::vector<Event> events_of(int camId) const;
    int count(uint32_t msg, int camId) const;
    // Waits until count(msg, camId) >= n; false after timeoutMs.
    bool wait_for(uint32_t msg, int camId, int n, int timeoutMs) const;
    // Copies of the plate results (NEW_LICENSE_PLATE_DETECTED payloads) in the order they came.
    std::vector<LicensePlateRecognitionResult> plates() const;
    std::atomic<bool> plateDetect{false};
    // Called with every event before it is recorded, on the raising thread (set before playing).
    std::function<void(uint32_t msg, const ::ClientObject& d1)> hook;

private:
    static void Callback(uint32_t msg, const ::ClientObject& d1, const ::ClientObject& d2, int32_t v1, int32_t v2);
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<LicensePlateRecognitionResult> plates_;
    static std::atomic<EventRecorder*> current_;
};

// A fresh folder under the system's temporary folder, removed with the object.
using TempDir = ::TempDir;

// Runs a command line; its exit code.
int Run(const std::string& commandLine);

// Makes a test video with the ffmpeg command: lavfi source (default testsrc2) of size WxH, for
// seconds, with the encoder (libx264, libx265, mpeg4...). Cached per argument set in a shared
// folder so parallel tests make each file once. Answers the path, empty on failure.
std::string MakeVideo(const std::string& encoder, int width, int height, double seconds,
                      const std::string& source = "testsrc2", const std::string& container = "mp4",
                      const std::string& extra = "");

// Runs ffmpeg with the given arguments (inputs and output options) into a file of the given name
// in the same shared folder, made once. Answers the path, empty on failure.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs);

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// A TCP server on 127.0.0.1 that accepts every connection and never sends a byte.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;
};

// A child process (the ffmpeg command as an HTTP server) stopped and reaped with the object.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    void kill_now();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// A local RTSP server (gst-rtsp-server) on an ephemeral port, serving live test pictures at
// "/h264" and "/hevc" of the given size, and at "/pcmu" the H.264 pictures with a live 1 kHz tone
// in G.711 µ-law, 8 kHz mono; on its own thread. serveFile adds a mount that plays an MP4 file
// (H.264, and its AAC sound when it has one) in real time, from its start for each client.
class RtspServer {
public:
    explicit RtspServer(int width = 320, int height = 240);
    ~RtspServer();
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& mount) const;
    // mount: "/name"; false when the server is not running or the mount is not of that form.
    bool serveFile(const std::string& mount, const std::string& mp4Path);
    // Stops serving: closes every client and stops listening.
    void shutdown();

private:
    struct Impl;
    Impl* impl_ = nullptr;
    int port_ = 0;
};

// An MP4 file served over RTSP at "/file" by a child process (rtsp_file_server), in real time from
// its start for each client. That program is built without the sanitizers: the server's threads,
// run inside a test under the thread sanitizer, check every packet they send and stream far
// slower than the file's pace.
class RtspFileServer {
public:
    explicit RtspFileServer(const std::string& mp4Path);
    // True once the server accepts connections.
    bool ok() const { return ok_; }
    std::string url() const;

private:
    int port_ = 0;
    bool ok_ = false;
    std::unique_ptr<ChildProcess> child_;
};

// An X11 window, mapped, of the given size; 0 id when there is no display.
class XWindow {
public:
    XWindow(int width, int height);
    ~XWindow();
    uint64_t id() const { return id_; }
    // Reads the pixel (x, y) as 0xRRGGBB; false without a window.
    bool pixel(int x, int y, uint32_t& rgb) const;
    // Reads a w x h region from (x, y), row by row, each pixel as 0xRRGGBB; false without a window.
    bool region(int x, int y, int w, int h, std::vector<uint32_t>& rgb) const;

private:
    void* display_ = nullptr;
    uint64_t id_ = 0;
};

bool HasDisplay();
// The sizes (width, height) of the viewable top-level windows of the X display that bear one of
// the names; none without a display.
std::map<std::string, std::pair<int, int>> ViewableWindows(const std::vector<std::string>& names);

// Extra flags for `zelmor sample` in tests that read plates in real time: under the thread
// sanitizer the core runs several times slower (the plate engine's ONNX Runtime does not), so the
// sample has fewer frames per second and the player and the engine keep up with the picture.
inline const char* RealTimeSampleFlags() {
#if defined(__SANITIZE_THREAD__)
    return " --fps 8";
#else
    return "";
#endif
}

// Polls pred every 20 ms until it holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// The daily log's text (empty when there is none yet).
// The whole file, or "" when it cannot be read.
std::string ReadText(const std::string& path);
std::string ReadLog();

// The directions of the vehicles of a generated gate sample's manifest, in order: true for in.
std::vector<bool> SampleDirections(const std::string& manifestPath);

}  // namespace zt
