// Generated street videos: persons, bicycles, cars, motorbikes (some ridden), buses and trucks
// crossing a street on straight paths, for testing object detection and tracking.
//
// Every object carries one solid square marker of its class's colour, half a grid cell wide,
// centred in the cell of a 32 x 18 grid over the frame that holds the object's centre, and drawn
// over every body. Layout and timing keep two markers from ever sharing a cell, and nothing else
// in the picture is saturated, so a detector that answers to the marker colours finds each object
// whose centre is in the picture exactly once. The scene detectors built for the tests
// (tests/fixtures/models/make_scene_detectors.py) do that.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SampleScene.h"

constexpr int kStreetGridColumns = 32;
constexpr int kStreetGridRows = 18;

struct StreetClass {
    int id;              // COCO class id
    const char* name;
    const char* colour;  // the marker's colour
    unsigned char b, g, r;
    int width, height;   // size at 1280 x 720; it scales with the frame
};

// person 0, bicycle 1, car 2, motorbike 3, bus 5, truck 7. nullptr for any other id.
const StreetClass* FindStreetClass(int id);

// The body of an object of that class in its box, seen from the side; `dir` is where the front
// points (+1 right).
void DrawStreetBody(cv::Mat& frame, int classId, cv::Rect box, int dir, const cv::Scalar& colour, const cv::Scalar& second);
// The class's marker in the grid cell that holds (x, y); nothing for a point outside the picture.
void DrawStreetMarker(cv::Mat& frame, int classId, double x, double y);

struct StreetObject {
    int id = 0;       // from 1, in the order the objects enter
    int classId = 0;  // COCO class id
    int width = 0;    // frame pixels
    int height = 0;
    // The centre moves at constant speed from start to end; the object is in the scene (and
    // possibly only partly in the picture) from startSeconds to endSeconds. Positions are frame
    // pixels, whole or half.
    double startSeconds = 0, endSeconds = 0;
    double startX = 0, startY = 0, endX = 0, endY = 0;
    int riderOf = 0;  // a person riding a motorbike: the motorbike's id

    bool presentAt(double t) const { return t >= startSeconds && t <= endSeconds; }
    double xAt(double t) const { return startX + (endX - startX) * (t - startSeconds) / (endSeconds - startSeconds); }
    double yAt(double t) const { return startY + (endY - startY) * (t - startSeconds) / (endSeconds - startSeconds); }
};

struct StreetResult {
    bool ok = false;
    std::string error;
    double durationSeconds = 0;
    int frames = 0;  // frame f shows time f / fps
    std::vector<StreetObject> objects;
};

// Frames the street is drawn for: 16:9, the width a multiple of 32 (whole grid cells), at least
// 640 wide (markers of at least 10 pixels).
bool StreetSizeSupported(int width, int height);

// The objects the street shows, deterministic for opt.seed: opt.objects of them, riders not
// counted; from six on every class appears, from seven on a motorbike with a rider and one without.
std::vector<StreetObject> PlanStreetObjects(const SampleOptions& opt);

// Writes the MP4 by piping frames to ffmpeg, and the manifest next to it (<out>.json).
StreetResult WriteStreetVideo(const std::string& outPath, const SampleOptions& opt);

// The analytics areas written beside the video (<out>.areas.json, read by `zelmor watch --areas`):
// two entry zones, a zone for cars only, a passing zone, a polygon without behaviours and two
// counting lines. Geometry in percent of the picture.
struct StreetArea {
    int64_t id;
    std::string type;  // polygon or line
    std::string name;
    std::vector<std::pair<double, double>> points;  // a line: P1 and P2
    std::vector<std::string> behaviours;
    std::vector<int> objects;  // empty: every class
};
std::vector<StreetArea> StreetAreas();
std::string StreetAreasJson();

struct StreetExpectation {
    struct Event {
        int64_t area;
        std::string name;
        int object;
        double time;  // seconds into the video when the object's detected centre is first inside
    };
    struct Count {
        int64_t area;
        std::string name;
        int count;
    };
    std::vector<Event> events;
    std::vector<Count> counts;
};
// The events and line counts the areas give on the street of r.
StreetExpectation ExpectStreetAreas(const StreetResult& r, const SampleOptions& opt);

// Manifest JSON: the frame geometry, the grid, per object its class, size and path, one object a
// line, then the events and line counts of the areas file (<out>.areas.json).
std::string StreetManifestJson(const StreetResult& r, const SampleOptions& opt);
