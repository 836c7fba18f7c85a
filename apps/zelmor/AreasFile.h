// The analytics areas of `zelmor watch --areas FILE.json`: a JSON list of shapes in percent of the
// picture, each for every camera or for one.
//
//   [{"type": "polygon", "name": "north zone", "points": [[30, 5], [58, 5], [58, 45], [30, 45]],
//     "behaviors": ["ENTER_AREA"], "objects": [2], "accuracy": 50, "camera": 0},
//    {"type": "rectangle", "x": 5, "y": 30, "width": 20, "height": 40, "behaviors": ["PASSING_AREA"]},
//    {"type": "line", "p1": [20, 2], "p2": [20, 98], "behaviors": ["PASSING_AREA"]}]
//
// Fields: type (rectangle, polygon, line), id (default 1001 on, in file order), name, the geometry
// of the type (a line's arrow1 and arrow2 are optional), behaviors by name, objects (detector class
// ids; missing: all), accuracy (percent, default 50), minWidth, maxWidth, minHeight, maxHeight
// (percent of the picture, default 0 and 100), minRatio, maxRatio, scanTime, intVal1 to intVal5,
// strVal2, display (default true), camera (default: every camera).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analytics/VASetting.h"

struct WatchArea {
    std::optional<int> camera;  // none: every camera
    VAShapeRef shape;
};

// Reads the file; false with "FILE:LINE: field \"NAME\": what is wrong" in error.
bool ReadAreasFile(const std::string& path, std::vector<WatchArea>& areas, std::string& error);

// The shapes of one camera.
std::shared_ptr<std::vector<VAShapeRef>> AreasOfCamera(const std::vector<WatchArea>& areas, int camera);
