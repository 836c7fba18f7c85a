// zelmor watch SOURCE...: plays each source as a camera, as a client does, and prints every event
// as one JSON line on standard output. Logs go to standard error.
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "client/CameraWrapper.h"
#include "client/Callback.h"
#include "client/GlobalProvider.h"
#include "client/WrapperFunctions.h"
#include "live/Console.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {


void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor watch [--window] [--seconds N] [--reconnect] SOURCE...\n"
                 "  SOURCE       rtsp://, http://, https:// address or a video file; camera ids from 0\n"
                 "  --window     draw each camera into an X11 window of its own\n"
                 "  --seconds N  stop every camera after N seconds\n"
                 "  --reconnect  play a camera again a moment after its play ended\n"
                 "  global options: %s\n", GlobalOptionsUsage());
}

std::atomic<bool> g_stopping{false};
std::mutex g_waitMutex;
std::condition_variable g_wait;

void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    // The only question a live camera asks: plate detection stays off in watch.
    if (msg == GET_ENABLE_PLATE_DETECT)
        if (auto* r = d1.get<CSWrapperReturnResult>()) r->boolValue = false;
    PrintEventJson(msg, d1, d2, v1, v2);
}

}  // namespace


int RunWatch(int argc, char** argv) {
    bool window = false, reconnect = false;
    double seconds = 0;
    std::vector<std::string> sources;
    std::vector<std::string> args(argv, argv + argc);
    std::string optErr;
    if (!ApplyGlobalOptions(args, optErr)) {
        std::fprintf(stderr, "watch: %s\n", optErr.c_str());
        return 2;
    }
    argc = static_cast<int>(args.size());
    std::vector<char*> rest;
    for (auto& a : args) rest.push_back(a.data());
    argv = rest.data();
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "watch" && i == 0) continue;
        if (a == "--window") window = true;
        else if (a == "--reconnect") reconnect = true;
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "-h" || a == "--help") { Usage(); return 0; }
        else if (!a.empty() && a[0] == '-' && a != "-") { std::fprintf(stderr, "watch: unknown option %s\n", a.c_str()); Usage(); return 2; }
        else sources.push_back(a);
    }
    if (sources.empty() || sources.size() > 100) {
        Usage();
        return 2;
    }

    // The cameras' progress lines go to the log stream; standard output carries only the events.
    live::SetConsoleStream(stderr);

    // No adapter on Linux decodes for us: decode on the processor from the first play.
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    SetCSWrapperFuntion(&OnEvent);
    CameraWrapper::InitializeLib(false, false);

    Display* display = nullptr;
    std::vector<unsigned long> windows(sources.size(), 0);
    if (window) {
        XInitThreads();
        display = XOpenDisplay(nullptr);
        if (!display) {
            std::fprintf(stderr, "watch: no X display, playing without drawing\n");
        } else {
            int s = DefaultScreen(display);
            for (size_t i = 0; i < sources.size(); ++i) {
                windows[i] = XCreateSimpleWindow(display, RootWindow(display, s), 20 + 40 * int(i), 20 + 30 * int(i),
                                                 640, 360, 0, BlackPixel(display, s), BlackPixel(display, s));
                std::string title = "zelmor camera " + std::to_string(i);
                XStoreName(display, windows[i], title.c_str());
                XMapWindow(display, windows[i]);
            }
            XSync(display, False);
        }
    }

    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                const int id = static_cast<int>(i);
                do {
                    std::fprintf(stderr, "watch: camera %d plays %s\n", id, MaskStreamAddress(sources[i]).c_str());
                    CameraWrapper::Play(id, "camera" + std::to_string(id), sources[i], false, false, false, true,
                                        windows[i], 1);
                    if (!reconnect || g_stopping.load()) break;
                    std::unique_lock<std::mutex> g(g_waitMutex);
                    g_wait.wait_for(g, std::chrono::seconds(1), [] { return g_stopping.load(); });
                } while (!g_stopping.load());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "watch: %s\n", e.what());
            }
        });
    }

    std::thread timer;
    if (seconds > 0) {
        timer = std::thread([&] {
            std::unique_lock<std::mutex> g(g_waitMutex);
            if (!g_wait.wait_for(g, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                                 [] { return g_stopping.load(); })) {
                g_stopping = true;
                g.unlock();
                g_wait.notify_all();
                for (size_t i = 0; i < sources.size(); ++i) CameraWrapper::Stop(static_cast<int>(i));
            }
        });
    }
    for (auto& t : threads) t.join();
    {
        std::lock_guard<std::mutex> g(g_waitMutex);
        g_stopping = true;
    }
    g_wait.notify_all();
    if (timer.joinable()) timer.join();
    CameraWrapper::Exit();
    SetCSWrapperFuntion(nullptr);
    live::SetConsoleStream(nullptr);
    if (display) {
        for (unsigned long w : windows)
            if (w) XDestroyWindow(display, w);
        XCloseDisplay(display);
    }
    return 0;
}

ZELMOR_COMMAND(watch, "watch", "[--window] [--seconds N] [--reconnect] SOURCE...",
               "plays each source as a camera (ids from 0) and prints every event", RunWatch);
