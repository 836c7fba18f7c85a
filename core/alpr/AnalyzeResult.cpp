// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/AnalyzeResult.h"

#include <cstring>

// Both methods save the fields that must survive, assign the whole record in one step, then put
// those fields back, so a field added to AnalyzeResult is reset or copied without a change here.
void AnalyzeResult::reset() {
    const float keep = trackDistance;
    *this = AnalyzeResult();
    trackDistance = keep;
}

void AnalyzeResult::copy(AnalyzeResult res) {
    char plate[sizeof licensePlate];
    char country[sizeof countryCode];
    std::memcpy(plate, licensePlate, sizeof plate);
    std::memcpy(country, countryCode, sizeof country);
    const int16_t keepNy = ny;
    const float keepDistance = trackDistance;
    *this = res;
    std::memcpy(licensePlate, plate, sizeof plate);
    std::memcpy(countryCode, country, sizeof country);
    ny = keepNy;
    trackDistance = keepDistance;
}
