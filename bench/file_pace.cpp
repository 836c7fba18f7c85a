// How long a local file takes to play: a 25 fps file with sound played through
// CameraWrapper::Play without a window and into an X11 window, with and without its sound (SDL's
// dummy output, which takes sound at its real rate), and `zelmor watch FILE`; against
// `ffmpeg -re -i FILE -f null -`, which reads the file at its own pace, in the same run. The
// target is the file's duration within 3 %. With sound, the figure includes the closing of the
// output device at the end, which SDL makes wait two device buffers (about 0.19 s) on top of the
// one it is playing.
//
//   file_pace --file FILE --zelmor ZELMOR [--ffmpeg ffmpeg] --base DIR
#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
}

#include "BenchCommon.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

double Duration(const std::string& file) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, file.c_str(), nullptr, nullptr) < 0) return 0;
    double d = avformat_find_stream_info(fc, nullptr) >= 0 ? static_cast<double>(fc->duration) / AV_TIME_BASE : 0;
    avformat_close_input(&fc);
    return d;
}

void Row(const std::string& name, double seconds, double reference, double duration, const std::string& note) {
    bench::Result r;
    r.name = name;
    r.unit = "s";
    r.target = "file's " + bench::Num(duration) + " s within 3 %";
    if (seconds < 0) {
        r.value = "failed";
        r.pass = "no";
    } else {
        r.value = bench::Num(seconds);
        r.pass = std::fabs(seconds / duration - 1) <= 0.03 ? "yes" : "no";
    }
    r.reference = reference > 0 ? bench::Num(reference) : "-";
    r.note = note;
    bench::Print(r);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string file = bench::Arg(argc, argv, "--file");
    const std::string zelmor = bench::Arg(argc, argv, "--zelmor");
    const std::string ffmpeg = bench::Arg(argc, argv, "--ffmpeg", "ffmpeg");
    const std::string base = bench::Arg(argc, argv, "--base", "/tmp/zelmor-file-pace");
    const double duration = Duration(file);
    if (file.empty() || duration <= 0) {
        std::fprintf(stderr, "file_pace: --file names no playable file\n");
        return 2;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    double reference = 0;
    if (bench::RunChildCpuSeconds({ffmpeg, "-nostdin", "-re", "-i", file, "-f", "null", "-"}, &reference) < 0) reference = 0;

    platform::SetBaseFolder(base);
    GlobalVedi::VediFunctions::UseGPU = false;
    Display* display = nullptr;
    unsigned long window = 0;
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
        XInitThreads();
        display = XOpenDisplay(nullptr);
        if (display) {
            const int s = DefaultScreen(display);
            window = XCreateSimpleWindow(display, RootWindow(display, s), 0, 0, 320, 240, 0, BlackPixel(display, s),
                                         BlackPixel(display, s));
            XMapWindow(display, window);
            XSync(display, False);
        }
    }
    if (!CameraWrapper::InitializeLib(false, false)) {
        std::fprintf(stderr, "file_pace: the library did not start\n");
        return 1;
    }
    struct Case {
        const char* name;
        bool window;
        bool sound;
    };
    int id = 0;
    for (const Case& c : {Case{"file_pace_no_window", false, false}, Case{"file_pace_no_window_sound", false, true},
                          Case{"file_pace_window", true, false}, Case{"file_pace_window_sound", true, true}}) {
        if (c.window && !window) {
            bench::Print({c.name, "n/a", "s", "-", "-", "-", "no X display"});
            continue;
        }
        const double t0 = bench::NowSeconds();
        CameraWrapper::Play(id, "pace" + std::to_string(id), file, false, false, c.sound, true, c.window ? window : 0, 1);
        ++id;
        Row(c.name, bench::NowSeconds() - t0, reference, duration, "Play until it returns; reference ffmpeg -re");
    }
    CameraWrapper::Exit();
    double watchSeconds = -1;
    if (!zelmor.empty() &&
        bench::RunChildCpuSeconds({zelmor, "watch", "--base", base, file}, &watchSeconds) < 0)
        watchSeconds = -1;
    Row("file_pace_zelmor_watch", watchSeconds, reference, duration, "zelmor watch FILE, the whole process");
    if (display) XCloseDisplay(display);
    return 0;
}
