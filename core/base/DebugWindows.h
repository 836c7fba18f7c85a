// Floor 2, base/ (includes platform).
// Where the debug views of plate recognition and of the parking pass go. The default shows them in desktop windows when
// an X display is reachable, and shows nothing without one (one log line says so); a window call
// that fails is logged once and the windows are given up, so a view never costs a batch. Tests
// install a sink that records what would be shown.
#pragma once

#include <string>

#include <opencv2/core.hpp>

class DebugWindowSink {
public:
    virtual ~DebugWindowSink() = default;
    // Shows image in the window called name, then waits waitMs for key input so that the window
    // is redrawn. Called on the plate-reading worker thread and on the parking threads.
    virtual void show(const std::string& name, const cv::Mat& image, int waitMs) = 0;
};

// The sink in use; nullptr puts the default back. The sink must outlive its use.
void SetDebugWindowSink(DebugWindowSink* sink);
DebugWindowSink& DebugWindows();
