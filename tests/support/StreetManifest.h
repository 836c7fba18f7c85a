// Test helper: street samples (`zelmor sample --scene street`) and their manifests.
#pragma once

#include <string>
#include <vector>

#include "support/LiveSupport.h"  // ReadText

namespace zt {

// Writes a street sample without sound; arguments are added to the command line. The exit code
// of `zelmor sample`.
int WriteStreet(const std::string& video, const std::string& arguments);

// One object of the street: its centre moves at constant speed from (x0, y0) at t0 to (x1, y1)
// at t1.
struct StreetTrack {
    int id = 0, classId = 0, width = 0, height = 0, riderOf = 0;
    double t0 = 0, x0 = 0, y0 = 0, t1 = 0, x1 = 0, y1 = 0;

    bool presentAt(double t) const { return t >= t0 && t <= t1; }
    double xAt(double t) const { return x0 + (x1 - x0) * (t - t0) / (t1 - t0); }
    double yAt(double t) const { return y0 + (y1 - y0) * (t - t0) / (t1 - t0); }
    // Its marker is in the picture when its centre is.
    bool markedAt(double t, int width, int height) const;
    // Its body is all in the picture.
    bool wholeAt(double t, int width, int height) const;
};

struct StreetManifest {
    int fps = 0, width = 0, height = 0, frames = 0, cell = 0;
    std::vector<StreetTrack> objects;
};

// Reads the manifest JSON; false when it is not a street's.
bool ParseStreetManifest(const std::string& json, StreetManifest& m);

}  // namespace zt
