// A plate-detector module that gets ready but offers no detect_plate.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t initialize_detect_plate(const char*) { return 1; }
