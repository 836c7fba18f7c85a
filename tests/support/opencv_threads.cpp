// OpenCV's worker pool (TBB) is not built with the thread sanitizer, which then reports races
// inside it; under that sanitizer the image operations of every test program run on the calling
// thread. Compiled into each test program (a static library would drop this unreferenced object).
#include <opencv2/core.hpp>

namespace {
#if defined(__SANITIZE_THREAD__)
const bool kOneOpenCvThread = [] {
    cv::setNumThreads(0);
    return true;
}();
#endif
}  // namespace
