/*
 * Gives live-view tests what they play against and what they check with: generated videos, local
 * servers that stream or stay mute, a recorder of client events, and X11 windows whose pixels can
 * be read. Videos come from the ffmpeg command and are kept in a shared folder, so a later call
 * with the same name finds the file there. The servers listen on loopback ports chosen by the
 * kernel, each on a thread or child process that its destructor ends. Events arrive on the
 * library's threads and are stored under a mutex, while tests read copies or wait on a condition
 * variable.
 */
#include "support/LiveSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/Callback.h"
#include "base/ClientObject.h"
#include "base/GlobalProvider.h"
#include "support/RtspFileMedia.h"

namespace zt {

// These settings belong to the whole process and are not put back afterwards, so tests with other
// needs must set them again.
void UseTestSettings(const std::string& folder, bool plateDetection) {
    platform::SetBaseFolder(folder);
    GlobalVedi::VediFunctions::ResetLogPath();
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = plateDetection;
}


// The callback's signature has no room for an object, so it finds the recorder through this
// pointer. That allows one recorder at a time: a second one takes over the events, and the
// destructor of either clears the pointer.
std::atomic<EventRecorder*> EventRecorder::current_{nullptr};

// The pointer is set before the callback is installed, so the first event already finds its
// recorder.
EventRecorder::EventRecorder() {
    current_.store(this);
    SetCSWrapperFuntion(&EventRecorder::Callback);
}
// Takes down in reverse order: an event that comes after the pointer is cleared returns early in
// Callback.
EventRecorder::~EventRecorder() {
    SetCSWrapperFuntion(nullptr);
    current_.store(nullptr);
}
void EventRecorder::Callback(uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t v1, int32_t v2) {
    EventRecorder* self = current_.load();
    if (!self) return;
    // The answer is written into the caller's own result object inside d1. The question is then
    // recorded like other events.
    if (msg == GET_ENABLE_PLATE_DETECT) {
        if (auto* r = d1.get<CSWrapperReturnResult>()) r->boolValue = self->plateDetect.load();
    }
    // Runs before the lock is taken, so a hook may call events() or count() without deadlocking on
    // m_, which is not recursive.
    if (self->hook) self->hook(msg, d1);
    std::lock_guard<std::mutex> g(self->m_);
    if (msg == NEW_LICENSE_PLATE_DETECTED)
        if (auto* r = d1.get<LicensePlateRecognitionResult>()) self->plates_.push_back(*r);
    // A bool payload becomes 1 or 0; with another payload, or none, the flag is -1.
    const bool* flag = d1.get<bool>();
    self->events_.push_back({msg, v1, v2, flag ? int(*flag) : -1});
    self->cv_.notify_all();
}
std::vector<Event> EventRecorder::events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}
std::vector<LicensePlateRecognitionResult> EventRecorder::plates() const {
    std::lock_guard<std::mutex> g(m_);
    return plates_;
}
// Filters the copy made by events(), which takes the lock itself, so this must not be called with
// m_ held.
std::vector<Event> EventRecorder::events_of(int camId) const {
    std::vector<Event> r;
    for (const Event& e : events())
        if (e.v1 == camId) r.push_back(e);
    return r;
}
int EventRecorder::count(uint32_t msg, int camId) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const Event& e : events_)
        if (e.msg == msg && e.v1 == camId) ++n;
    return n;
}
// Counts in place instead of calling count(), which would lock m_ a second time. The condition is
// tested before waiting, so events that came earlier count too, and n of 0 returns true at once.
bool EventRecorder::wait_for(uint32_t msg, int camId, int n, int timeoutMs) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        int c = 0;
        for (const Event& e : events_)
            if (e.msg == msg && e.v1 == camId) ++c;
        return c >= n;
    });
}

// std::system gives a wait status, not an exit code: "exit 3" yields 3, while a shell ended by a
// signal, or one that could not be started, yields -1.
int Run(const std::string& commandLine) {
    int r = std::system(commandLine.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The name alone is the cache key: if the file exists, ffmpegArgs is not looked at, so different
// arguments need a different name. The arguments reach the shell as they stand, and callers must
// quote filters themselves.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs) {
    std::string folder = (std::filesystem::temp_directory_path() / "zelmor-test-media").string();
    std::filesystem::create_directories(folder);
    std::string path = folder + "/" + name;
    if (std::filesystem::exists(path)) return path;
    std::string ext = std::filesystem::path(name).extension().string();
    // The process id keeps parallel tests from writing into one another's file, and the extension
    // is repeated at the end because ffmpeg picks the container by it: a.mp4 in process 41 becomes
    // a.mp4.part41.mp4.
    std::string tmp = path + ".part" + std::to_string(getpid()) + ext;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " '" + tmp + "' >/dev/null 2>&1";
    if (Run(cmd) != 0) return {};
    // A rename within one folder is atomic, so other processes see either no file or a complete
    // one.
    std::filesystem::rename(tmp, path);
    return path;
}

std::string MakeVideo(const std::string& encoder, int width, int height, double seconds, const std::string& source,
                      const std::string& container, const std::string& extra) {
    std::ostringstream name;
    name << source << "_" << encoder << "_" << width << "x" << height << "_" << seconds;
    // The extra options become part of the cache name, with characters unfit for it replaced:
    // testsrc2, libx264, 320x240, 2 seconds and "-bf 0" give testsrc2_libx264_320x240_2_bf_0.mp4.
    std::string tag = extra;
    for (char& c : tag)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    name << tag << "." << container;
    std::ostringstream args;
    // A lavfi source takes "=" before its first option and ":" before later ones: testsrc2 becomes
    // testsrc2=size=..., while a source that already has an option goes on with ":size=...". At 25
    // fps, -g 25 asks for a key frame at least once a second; extra comes last, so it can override
    // that.
    args << "-f lavfi -i " << source << (source.find('=') == std::string::npos ? "=" : ":") << "size=" << width << "x" << height
         << ":rate=25 -t " << seconds << " -c:v " << encoder << " -pix_fmt yuv420p -g 25 " << extra;
    return MakeMedia(name.str(), args.str());
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. Nothing
// holds the port after close, so the caller should use it soon.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

SilentServer::SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ when nobody connects. Accepted sockets
            // are kept open, so a client sees a live connection without data rather than a
            // hang-up.
            if (poll(&p, 1, 50) > 0) {
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) clients_.push_back(c);
            }
        }
    });
}
// clients_ has no lock: only the thread adds to it, so it must be joined before the list is read
// here.
SilentServer::~SilentServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) close(c);
    close(fd_);
}

// argv[0] is the program, looked up in PATH, so argv must not be empty. If fork fails, pid_ stays
// -1 and kill_now does nothing.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; 127 is the shell's code for a command not found.
        _exit(127);
    }
}
ChildProcess::~ChildProcess() { kill_now(); }
// waitpid reaps the child so no zombie remains. Resetting pid_ makes a second call harmless, as
// the kernel may have given the number to another process.
void ChildProcess::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Keeps the GStreamer types out of the header. sourceId is nonzero only while the server listens.
struct RtspServer::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    guint sourceId = 0;
    std::thread thread;
};

namespace {
// A shared factory gives all clients of a mount the same running pipeline, so a later client joins
// the pictures midway.
GstRTSPMediaFactory* Factory(const std::string& launch) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(f, launch.c_str());
    gst_rtsp_media_factory_set_shared(f, TRUE);
    return f;
}
}  // namespace

RtspServer::RtspServer(int width, int height) : impl_(new Impl) {
    gst_init(nullptr, nullptr);
    // A context of its own lets the server's loop run on its own thread, apart from GLib's default
    // context.
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(impl_->server, "127.0.0.1");
    // Service "0" asks for an ephemeral port; the real number is known only after attaching.
    gst_rtsp_server_set_service(impl_->server, "0");
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
    std::string caps = "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=25/1";
    // The server finds the streams by the payloader names pay0, pay1 and so on. A key frame every
    // 25 pictures at 25 fps means a client joining midway waits about a second at most for one it
    // can decode.
    gst_rtsp_mount_points_add_factory(mounts, "/h264",
        Factory("( videotestsrc is-live=true pattern=smpte ! " + caps +
                " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 )"));
    gst_rtsp_mount_points_add_factory(mounts, "/hevc",
        Factory("( videotestsrc is-live=true pattern=smpte ! " + caps +
                " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph265pay name=pay0 pt=96 )"));
    gst_rtsp_mount_points_add_factory(mounts, "/pcmu",
        Factory("( videotestsrc is-live=true pattern=smpte ! " + caps +
                " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96"
                " audiotestsrc is-live=true freq=1000 volume=0.5 ! audio/x-raw,rate=8000,channels=1"
                " ! mulawenc ! rtppcmupay name=pay1 )"));
    // Only the reference from get_mount_points is released here; the mount points have taken
    // ownership of the factories.
    g_object_unref(mounts);
    impl_->sourceId = gst_rtsp_server_attach(impl_->server, impl_->context);
    // When listening fails, port_ stays 0, so ok() is false, and no thread is started.
    if (impl_->sourceId == 0) return;
    port_ = gst_rtsp_server_get_bound_port(impl_->server);
    impl_->thread = std::thread([this] { g_main_loop_run(impl_->loop); });
}

namespace {
GstRTSPFilterResult CloseClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
}  // namespace

// Listening ends first so that no client can connect while the others are being closed. The
// cleared sourceId makes a second call, such as the destructor's, return at once; the loop itself
// runs on until the destructor.
void RtspServer::shutdown() {
    if (!impl_ || impl_->sourceId == 0) return;
    GSource* source = g_main_context_find_source_by_id(impl_->context, impl_->sourceId);
    if (source) g_source_destroy(source);
    impl_->sourceId = 0;
    gst_rtsp_server_client_filter(impl_->server, CloseClient, nullptr);
}

RtspServer::~RtspServer() {
    if (!impl_) return;
    shutdown();
    if (impl_->loop) g_main_loop_quit(impl_->loop);
    // The thread uses the loop and its context, so it must have ended before they are released.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->server) g_object_unref(impl_->server);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_main_context_unref(impl_->context);
    delete impl_;
}

bool RtspServer::serveFile(const std::string& mount, const std::string& mp4Path) {
    // "/gate-1" passes; "/", "gate" and "/a/b" are refused.
    if (!ok() || mount.size() < 2 || mount[0] != '/') return false;
    for (char c : mount.substr(1))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    GstRTSPMediaFactory* f = FileMediaFactory(mp4Path);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
    gst_rtsp_mount_points_add_factory(mounts, mount.c_str(), f);
    g_object_unref(mounts);
    return true;
}

std::string RtspServer::url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
}

namespace {
bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
}  // namespace

RtspFileServer::RtspFileServer(const std::string& mp4Path) {
    port_ = FreePort();
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        std::string(ZELMOR_TEST_BIN_DIR) + "/rtsp_file_server", std::to_string(port_), "/file", mp4Path});
    // The wait ends when the port accepts or the child has exited, so a failed start does not cost
    // the full 10 seconds. The second Accepts tells the two cases apart.
    ok_ = WaitUntil(
        [&] {
            // With WNOHANG, waitpid gives 0 while the child still runs.
            if (child_->pid() <= 0 || waitpid(child_->pid(), nullptr, WNOHANG) != 0) return true;  // gone
            return Accepts(port_);
        },
        10000) &&
          Accepts(port_);
}

std::string RtspFileServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/file"; }

bool HasDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// Looks only at direct children of the root window and matches names exactly. XQueryTree lists
// windows from bottom to top, so of several with one name the topmost gives the size.
std::map<std::string, std::pair<int, int>> ViewableWindows(const std::vector<std::string>& names) {
    std::map<std::string, std::pair<int, int>> out;
    if (!HasDisplay()) return out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    ::Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            char* name = nullptr;
            if (!XFetchName(d, children[i], &name) || !name) continue;
            for (const auto& want : names) {
                XWindowAttributes a;
                if (want == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
                    out[want] = {a.width, a.height};
            }
            XFree(name);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return out;
}

XWindow::XWindow(int width, int height) {
    if (!HasDisplay()) return;
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    display_ = d;
    int s = DefaultScreen(d);
    // Windows side by side: a covered window's pixels cannot be read back (no backing store).
    static std::atomic<int> next{0};
    // Slots form 8 columns and 6 rows with 4 pixel gaps, and start over after 48. For 320x240
    // windows, slot 10 lies at x = 2 * 324 = 648, y = 1 * 244 = 244.
    const int slot = next.fetch_add(1) % 48;
    const int x = (slot % 8) * (width + 4), y = (slot / 8) * (height + 4);
    ::Window w = XCreateSimpleWindow(d, RootWindow(d, s), x, y, width, height, 0, BlackPixel(d, s), BlackPixel(d, s));
    // Tests of other processes share the display and may cover this window: with a backing store
    // (the X server started with +bs) its pixels stay readable under theirs.
    XSetWindowAttributes attributes{};
    attributes.backing_store = Always;
    XChangeWindowAttributes(d, w, CWBackingStore, &attributes);
    XMapWindow(d, w);
    // Xlib buffers requests; this waits until the server has handled them, so the window exists
    // before its id is given out.
    XSync(d, False);
    id_ = w;
}
XWindow::~XWindow() {
    if (display_) {
        Display* d = static_cast<Display*>(display_);
        if (id_) XDestroyWindow(d, id_);
        XCloseDisplay(d);
    }
}
// The point must lie inside the window, since otherwise XGetImage raises an X error, and Xlib's
// default handler ends the process. The mask drops bits above the 24 colour bits.
bool XWindow::pixel(int x, int y, uint32_t& rgb) const {
    if (!display_ || !id_) return false;
    Display* d = static_cast<Display*>(display_);
    XImage* img = XGetImage(d, id_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    rgb = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return true;
}

// Fetches the area in one request, so its pixels belong to the same moment. Pixel (i, j) of the
// area lands at j * w + i: with w = 320, (5, 2) is at 645. The area must lie inside the window, as
// for pixel().
bool XWindow::region(int x, int y, int w, int h, std::vector<uint32_t>& rgb) const {
    if (!display_ || !id_) return false;
    Display* d = static_cast<Display*>(display_);
    XImage* img = XGetImage(d, id_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return false;
    rgb.resize(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) rgb[size_t(j) * w + i] = static_cast<uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF;
    XDestroyImage(img);
    return true;
}

// The steady clock keeps the limit unaffected by changes of the system time. The last check
// catches a condition that came true during the final sleep, and with a timeout of 0 pred still
// runs once.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Searches the text instead of parsing the JSON, so the manifest must have exactly one space after
// the colon. The matches point into text, which therefore has to outlive the loop. An "in"
// followed by an "out" gives {true, false}.
std::vector<bool> SampleDirections(const std::string& manifestPath) {
    const std::string text = ReadText(manifestPath);
    const std::regex vehicle(R"re("direction": "(in|out)")re");
    std::vector<bool> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), vehicle); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str() == "in");
    return out;
}

std::string ReadLog() {
    std::string path = GlobalVedi::VediFunctions::CurrentLogPath();
    return path.empty() ? std::string() : ReadText(path);
}

}  // namespace zt
