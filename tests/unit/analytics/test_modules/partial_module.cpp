// A stand-in image-processing module for the loader's tests. Built several times, each build
// leaving out one export (WITHOUT_INITIALIZE, WITHOUT_INITCAM, WITHOUT_UPDATECAM) or none.
#include <cstring>
#include <string>

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string last_folder;
}

#ifndef WITHOUT_INITIALIZE
TEST_EXPORT void initialize() {}
#endif

#ifndef WITHOUT_INITCAM
TEST_EXPORT int initcam(int cam, bool enable) { return enable ? cam : -cam; }
#endif

#ifndef WITHOUT_UPDATECAM
TEST_EXPORT int updatecam(int cam, bool, bool, bool, bool, const char* model_folder) {
    last_folder = model_folder ? model_folder : "(none)";
    return cam;
}
#endif

// The model folder of the last updatecam call.
TEST_EXPORT const char* last_model_folder() { return last_folder.c_str(); }
