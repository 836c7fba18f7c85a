// The common part of the generated sample videos: pictures piped to the ffmpeg program, and the
// camera's look (a slight blur and sensor noise) laid over each picture.
#pragma once

#include <opencv2/core.hpp>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

// Raw BGR pictures into ffmpeg's standard input; ffmpeg writes an MP4 (H.264, with an AAC tone
// when there is sound). SIGPIPE is ignored while the pipe is open, so a failing ffmpeg shows as
// a failed write instead of ending the process.
class SampleVideoPipe {
public:
    SampleVideoPipe() = default;
    ~SampleVideoPipe();
    SampleVideoPipe(const SampleVideoPipe&) = delete;
    SampleVideoPipe& operator=(const SampleVideoPipe&) = delete;

    // audioSeconds 0: no sound track.
    bool open(const std::string& outPath, int width, int height, int fps, double audioSeconds, std::string& error);
    // False once ffmpeg has stopped reading.
    bool write(const cv::Mat& frame);
    // Closes the pipe and waits for ffmpeg; true when it wrote the file.
    bool finish(std::string& error);

private:
    std::string out_;
    pid_t pid_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    struct sigaction oldSigpipe_ {};
};

// A few noise patterns made once from the seed and cycled (normal deviates are slow to draw).
class SampleSensor {
public:
    SampleSensor(int width, int height, unsigned seed);
    // Blurs the picture a little and adds the noise pattern of frame number `frame`.
    void apply(cv::Mat& picture, int frame);

private:
    std::vector<cv::Mat> noises_;
    cv::Mat sum_;
};

// Writes the manifest beside the video (<outPath>.json), one JSON text and a line end.
bool WriteSampleManifest(const std::string& outPath, const std::string& json, std::string& error);
