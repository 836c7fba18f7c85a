// The module's two C entry points. Nothing escapes them as an exception: a failure is an answer.
#include <cstdio>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "PlateDetector.h"
#include "alpr/DetectPlateResult.h"

namespace {

std::mutex g_lock;
// Never destroyed: the module stays loaded until the process ends, and its network must not be
// torn down after the runtime's environment at exit.
advanced_detector::PlateDetector& Detector() {
    static auto* detector = new advanced_detector::PlateDetector;
    return *detector;
}
bool g_ready = false;

}  // namespace

// 1 when the network at modelPath is loaded; 2 no such file, 3 not a network ONNX Runtime loads,
// 4 a network of no layout the detector reads.
extern "C" __attribute__((visibility("default"))) int32_t initialize_detect_plate(const char* modelPath) {
    try {
        std::lock_guard<std::mutex> g(g_lock);
        std::string error;
        const auto answer = Detector().load(modelPath ? modelPath : "", error);
        if (answer != advanced_detector::kReady) std::fprintf(stderr, "advanced detector: %s\n", error.c_str());
        g_ready = answer == advanced_detector::kReady;
        return answer;
    } catch (...) {
        g_ready = false;
        return advanced_detector::kNotLoadable;
    }
}

// 1 with result->count plates (at most ten, best first); 0 when the detector is not ready, the
// arguments are unusable or the run fails.
extern "C" __attribute__((visibility("default"))) int32_t detect_plate(cv::Mat* image, DetectPlateResult* result) {
    if (!image || !result || !result->boxes || !result->confidences) return 0;
    try {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_ready) return 0;
        const auto plates = Detector().detect(*image);
        int16_t n = 0;
        for (const auto& p : plates) {
            if (n >= DetectPlateResult::maxPlates) break;
            int16_t* b = result->boxes[n];
            if (!b) break;
            b[0] = static_cast<int16_t>(p.box.x);
            b[1] = static_cast<int16_t>(p.box.y);
            b[2] = static_cast<int16_t>(p.box.width);
            b[3] = static_cast<int16_t>(p.box.height);
            result->confidences[n] = p.score;
            ++n;
        }
        result->count = n;
        return 1;
    } catch (...) {
        result->count = 0;
        return 0;
    }
}
