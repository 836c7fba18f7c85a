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

// One stay of a parking sample's manifest ({"stays": [{"slot", "area", "text", "stop", "cover",
// "leave"}, ...]}): times in seconds into the video; cover null gives -1 for both ends.
struct ManifestStay {
    int slot = 0;
    long long area = 0;
    std::string text;
    double stop = 0, leave = 0;
    double coverFrom = -1, coverTo = -1;
};

// False, with error set, for a text that is not strict JSON or has no "stays" array of such stays.
bool ParseParkingManifest(const std::string& json, std::vector<ManifestStay>& stays, std::string& error);
bool ReadParkingManifest(const std::string& path, std::vector<ManifestStay>& stays, std::string& error);
