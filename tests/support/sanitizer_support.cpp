// Settings that make the sanitizer builds of the test programs report only what is ours.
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

#if defined(__SANITIZE_ADDRESS__)
// Modules that libraries load and unload again (under SDL) keep their names in leak
// reports only while they stay loaded; under the address sanitizer nothing is unloaded.
#include <dlfcn.h>
extern "C" int dlclose(void*) { return 0; }
#endif
