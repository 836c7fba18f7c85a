// Generated sample videos: vehicles with licence plates driving in and out of a gate camera's view.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>

#include <random>
#include <string>
#include <vector>

struct SampleVehicle {
    std::string plate;       // as printed; a two-line plate has its lines separated by '\n'
    bool in = true;          // true: drives towards the camera (front plate, moving down the picture)
    double startSeconds = 0; // when it enters the picture
    double endSeconds = 0;   // when it has left the picture
    double plateInViewSeconds = 0;  // the first frame that shows the whole plate
};

struct SampleOptions {
    std::string scene = "gate";  // gate, street (see SampleSceneStreet.h)
    std::string country = "vn";  // vn, ph, jp
    int vehicles = 4;
    int width = 1280;
    int height = 720;
    int fps = 25;
    bool audio = true;
    unsigned seed = 7;
    double leadSeconds = 1.0;   // empty road before the first vehicle
    double gapSeconds = 1.5;    // empty road between vehicles
    double tailSeconds = -1;    // empty road after the last vehicle; below 0: gapSeconds
    double passSeconds = 4.0;   // time a vehicle is in the picture
    int objects = 12;           // street: persons and vehicles crossing
};

struct SampleResult {
    bool ok = false;
    std::string error;
    double durationSeconds = 0;
    std::vector<SampleVehicle> vehicles;
};

// The plates the sample shows, in order (deterministic for a seed).
std::vector<SampleVehicle> PlanSampleVehicles(const SampleOptions& opt);

// Writes an MP4 (H.264, with an AAC tone when audio is on) by piping frames to the ffmpeg program,
// and a manifest next to it (<out>.json) listing each vehicle's plate, direction and times.
SampleResult WriteSampleVideo(const std::string& outPath, const SampleOptions& opt);

// Manifest JSON of a result.
std::string SampleManifestJson(const SampleResult& r, const SampleOptions& opt);

// The pieces of a plate that the scenes share.
// A plate text of the country (vn, ph, jp), deterministic for the generator's state; a Vietnamese
// index of 2, 5, 8 ... gives a two-line motorbike plate.
std::string SamplePlateText(const std::string& country, std::mt19937& g, int index);
// The text as the plate reader reports it: a two-line plate's lines joined as the country writes them.
std::string SamplePlateReading(const std::string& plate, const std::string& country);
// The plates' font (DejaVu Sans Bold); empty when none is installed (OpenCV's Hershey font then draws).
cv::Ptr<cv::freetype::FreeType2> LoadPlateFont();
// The plate as a picture: black characters on white with a dark frame, lines split at '\n'.
cv::Mat RenderPlate(cv::freetype::FreeType2* ft, const std::string& text);
// Warps the plate picture onto the four corners (top left, top right, bottom right, bottom left).
void DrawPlate(cv::Mat& frame, const cv::Mat& plate, std::vector<cv::Point2f> corners);
