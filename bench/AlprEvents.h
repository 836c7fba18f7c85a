// The client callback of alpr_e2e, in a translation unit of its own: the plate result record and
// the client operations' header each define a class of the same name and cannot be included
// together.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace alpr_bench {

struct Arrival {
    int camera;
    std::string text;
    bool in;
    bool hasDirection;  // every result carries a direction (inDirection)
    double at;  // bench::NowSeconds() when the result arrived
    int readings = 0;  // readings listed with the result
    int moves = 0;     // steps of the track that counted for the direction
    int session = 0;   // plate session id
    std::string trace; // the listed readings as text@y
};

// Installs the callback: it answers GET_ENABLE_PLATE_DETECT with detect, notes each camera's first
// CAMERA_CONNECTED and every NEW_LICENSE_PLATE_DETECTED.
void Install();
void Uninstall();
void Reset(bool detect);
std::vector<Arrival> Results();
std::map<int, double> ConnectedAt();

}  // namespace alpr_bench
