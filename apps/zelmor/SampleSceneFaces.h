// Generated face videos: persons walking one after the other across a face rectangle, each with a
// real face photo as its head, for testing the face worker end to end.
#pragma once

#include <string>
#include <vector>

#include "SampleScene.h"

struct FaceSceneResult {
    bool ok = false;
    std::string error;
    double durationSeconds = 0;
    int faceWidth = 0;                  // the face's width in the picture, pixels
    double areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;  // the face rectangle, percent
    struct Pass {
        int person;
        double enterSeconds, leaveSeconds;  // the whole face inside the rectangle
    };
    std::vector<Pass> passes;
};

// The photo a face is cut from when none is given.
constexpr const char* kDefaultFacePhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
constexpr long long kFaceAreaId = 2001;

// Writes the MP4, its manifest (<out>.json: the rectangle and the times each face is inside it)
// and its areas file (<out>.areas.json: the rectangle with FACE_DETECTOR and a scan time of 300).
// facePhoto: a picture with one face; "" for the default.
FaceSceneResult WriteFaceVideo(const std::string& outPath, const SampleOptions& opt, const std::string& facePhoto);
std::string FaceManifestJson(const FaceSceneResult& r, const SampleOptions& opt);
