/*
 * Collects what the library reports while a benchmark runs. Install() makes OnEvent the callback,
 * which answers the plate-detection question by writing into the object it is handed and stores
 * connection times and plate results. One mutex guards both containers, and the detection switch
 * is atomic so that answer needs no lock. Readers get copies, which later events cannot change.
 */
#include "AlprEvents.h"

#include <atomic>
#include <mutex>

#include "BenchCommon.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "base/Callback.h"

namespace alpr_bench {
namespace {

std::mutex g_m;
std::vector<Arrival> g_results;
std::map<int, double> g_connectedAt;
std::atomic<bool> g_detect{true};

void OnEvent(uint32_t msg, const ClientObject& d1, const ClientObject&, int32_t v1, int32_t) {
    const double now = bench::NowSeconds();
    if (msg == GET_ENABLE_PLATE_DETECT) {
        if (auto* a = d1.get<CSWrapperReturnResult>()) a->boolValue = g_detect.load();
    } else if (msg == CAMERA_CONNECTED) {
        std::lock_guard<std::mutex> l(g_m);
        // A reconnect leaves the first time in place until Reset().
        if (!g_connectedAt.count(v1)) g_connectedAt[v1] = now;
    } else if (msg == NEW_LICENSE_PLATE_DETECTED) {
        if (auto* r = d1.get<LicensePlateRecognitionResult>()) {
            std::string trace;
            // Null entries are left out of the trace but still count in the readings figure, which
            // is the list's size.
            if (r->analyzeResults)
                for (const auto& a : *r->analyzeResults)
                    if (a) trace += " " + a->licensePlate.value_or("") + "@" + std::to_string(a->y);
            std::lock_guard<std::mutex> l(g_m);
            g_results.push_back({r->cameraId, r->licensePlateNumber.value_or(""), r->inDirection, true, now,
                                 r->analyzeResults ? static_cast<int>(r->analyzeResults->size()) : 0, r->numOfMove, r->detectedSessionId, trace});
        }
    }
}

}  // namespace

void Install() { SetCSWrapperFuntion(&OnEvent); }
void Uninstall() { SetCSWrapperFuntion(nullptr); }
void Reset(bool detect) {
    std::lock_guard<std::mutex> l(g_m);
    g_results.clear();
    g_connectedAt.clear();
    g_detect = detect;
}
std::vector<Arrival> Results() {
    std::lock_guard<std::mutex> l(g_m);
    return g_results;
}
std::map<int, double> ConnectedAt() {
    std::lock_guard<std::mutex> l(g_m);
    return g_connectedAt;
}

}  // namespace alpr_bench
