// The manifest that `zelmor sample` writes beside a video (OUT.mp4.json) and `watch --expect`
// reads: strict JSON, {"vehicles": [{"text": T, "direction": "in"|"out", ...}, ...], ...}.
#pragma once

#include <string>
#include <vector>

struct ManifestVehicle {
    std::string text;  // the plate as the reader reports it
    bool in = true;
};

// False, with error set, when the text is not strict JSON (see JsonReader.h) or has no "vehicles" array of objects with a string "text" and a "direction" of
// "in" or "out". Other members are allowed and ignored.
bool ParseSampleManifest(const std::string& json, std::vector<ManifestVehicle>& vehicles, std::string& error);

// The same from a regular file of at most 1 MiB.
bool ReadSampleManifest(const std::string& path, std::vector<ManifestVehicle>& vehicles, std::string& error);
