// Floor 2, base/ (includes platform).
#include "base/DebugWindows.h"

#include <atomic>
#include <mutex>
#include <set>

#include <opencv2/highgui.hpp>

#include "base/Log.h"
#include "platform/Window.h"

namespace {

// Desktop windows, one thread at a time: the window calls of several worker threads (plates and
// the parking threads of all cameras) are serialised here.
class DesktopWindows : public DebugWindowSink {
public:
    void show(const std::string& name, const cv::Mat& image, int waitMs) override {
        if (!usable()) return;
        std::lock_guard<std::mutex> g(lock_);
        try {
            // A plain window of the image's size, without the tool and status bars.
            if (created_.insert(name).second) cv::namedWindow(name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
            cv::imshow(name, image);
            cv::waitKey(waitMs);
        } catch (...) {
            ZLOG("debug windows given up: " + GlobalVedi::ExceptionText(std::current_exception()));
            failed_.store(true);
        }
    }

private:
    // Without an X display the windows would end the process (OpenCV's Qt windows abort), so
    // they are not opened at all.
    bool usable() {
        if (failed_.load()) return false;
        std::call_once(checked_, [this] {
            std::string error;
            if (!platform::InitWindowSystem(error)) {
                ZLOG("debug windows: no X display, the debug views are not shown");
                failed_.store(true);
            }
        });
        return !failed_.load();
    }
    std::mutex lock_;
    std::set<std::string> created_;  // under lock_
    std::once_flag checked_;
    std::atomic<bool> failed_{false};
};

DesktopWindows g_desktop;
std::atomic<DebugWindowSink*> g_sink{nullptr};

}  // namespace

void SetDebugWindowSink(DebugWindowSink* sink) { g_sink.store(sink); }

DebugWindowSink& DebugWindows() {
    DebugWindowSink* s = g_sink.load();
    return s ? *s : g_desktop;
}
