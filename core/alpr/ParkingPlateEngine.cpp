// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The plate engine's parking processor behind the parking pass's reader, installed when the core
// is loaded.
#include <cstring>

#include "alpr/SimpleLPR_API.h"
#include "analytics/ParkingPlates.h"

namespace {

std::optional<ParkingPlateList> ReadParkingFrame(const cv::Mat& frame) {
    if (!simpleLPR->AnalyzeFromMat2(frame)) return std::nullopt;
    SimpleLPR_API::Readings2 readings = simpleLPR->GetResult2();
    if (!readings) return std::nullopt;
    ParkingPlateList list;
    list.reserve(SimpleLPR_API::kResultCount2);
    for (const AnalyzeResult& r : readings) {
        ParkingPlate& p = list.emplace_back();
        p.text.assign(r.licensePlate, strnlen(r.licensePlate, sizeof r.licensePlate));
        p.confidence = r.confidence;
        p.x = r.x;
        p.y = r.y;
        p.width = r.width;
        p.height = r.height;
    }
    return list;
}

const bool g_parkingReaderInstalled = [] {
    parking_plates::Install({&ReadParkingFrame, [] { return simpleLPR->isPhilipinCountryCode; }});
    return true;
}();

}  // namespace
