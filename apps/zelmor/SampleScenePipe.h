// The common part of the generated sample videos: pictures piped to the ffmpeg program, and the
// camera's look (a slight blur and sensor noise) laid over each picture.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <string>

#include "SampleScene.h"

// Writes the manifest beside the video (<outPath>.json), one JSON text and a line end.
bool WriteSampleManifest(const std::string& outPath, const std::string& json, std::string& error);

// Writes `frames` pictures of opt's size at opt's rate: each drawn by draw(picture, time in
// seconds), given the camera's look and piped to ffmpeg, with a tone of `seconds` when opt.audio.
// True when ffmpeg wrote the file.
bool WriteSampleFrames(const std::string& outPath, const SampleOptions& opt, int frames, double seconds,
                       const std::function<void(cv::Mat&, double)>& draw, std::string& error);
