// libFuzzer entry for the sample manifests that `zelmor watch --expect` reads (a gate sample's
// vehicles, a parking sample's stays): any bytes as the manifest's text. An accepted manifest's plate texts, written back with the one JSON string
// writer of zelmor's output, read back the same.
//
// Build and run as still_image_fuzz (see the comment at its top), with the target
// sample_manifest_fuzz; seeds: manifests that `zelmor sample` writes (OUT.mp4.json).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EventJson.h"
#include "SampleManifest.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The parking sample's stays: accepted with no error, or refused with one and no stays.
    std::vector<ManifestStay> stays;
    std::string stayError;
    const bool stayOk = ParseParkingManifest(text, stays, stayError);
    Check(stayOk ? stayError.empty() : (!stayError.empty() && stays.empty()));
    std::vector<ManifestVehicle> vehicles;
    std::string error;
    const bool ok = ParseSampleManifest(text, vehicles, error);
    Check(ok ? error.empty() : (!error.empty() && vehicles.empty()));
    if (!ok) return 0;
    std::string again = "{\"vehicles\": [";
    for (size_t i = 0; i < vehicles.size(); ++i)
        again += (i ? ", " : "") + std::string("{\"text\": ") + JsonString(vehicles[i].text) +
                 ", \"direction\": " + (vehicles[i].in ? "\"in\"" : "\"out\"") + "}";
    again += "]}";
    std::vector<ManifestVehicle> back;
    Check(ParseSampleManifest(again, back, error));
    Check(back.size() == vehicles.size());
    for (size_t i = 0; i < back.size(); ++i) Check(back[i].text == vehicles[i].text && back[i].in == vehicles[i].in);
    return 0;
}
