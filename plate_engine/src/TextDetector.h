// The learned text finder: a segmentation net (PP-OCRv4 detection) gives each pixel the probability
// that it lies on text; regions above a threshold, grown back by the net's shrink margin, are the
// boxes of lines of text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace Ort {
struct Env;
struct SessionOptions;
}

namespace plate_engine {

// The process's one ONNX Runtime environment, and the options of a session that runs on `threads`
// threads (at least one) with every graph optimisation.
Ort::Env& SharedOrtEnv();
Ort::SessionOptions SessionOptionsFor(int threads);

// The path of the model file `name` in folder; false with "model file not found: PATH" in error
// when there is no such file.
bool ModelFileIn(const std::string& folder, const std::string& name, std::string& path, std::string& error);

// A region of text found by the net, in image pixels: the width along its more level side.
struct TextBox {
    cv::RotatedRect rect;
    float score = 0.f;  // mean text probability inside the region
};

// The same box described with its angle within -45..45 degrees: its width runs along the more
// level of its two sides (a box of two lines of text may be taller than wide).
cv::RotatedRect Level(cv::RotatedRect r);

// The regions of a probability map (values 0..1, CV_32F) as boxes, in map pixels. Regions whose
// mean probability stays below minScore, or smaller than minSide, are dropped.
std::vector<TextBox> BoxesOfProbabilityMap(const cv::Mat& prob, float threshold, float minScore, float minSide);

class TextDetector {
public:
    TextDetector();
    ~TextDetector();
    TextDetector(const TextDetector&) = delete;
    TextDetector& operator=(const TextDetector&) = delete;

    // Loads "ch_PP-OCRv4_det_infer.onnx" from folder; false with the reason (naming the file) otherwise.
    bool load(const std::string& folder, int threads, std::string& error);

    // The lines of text of an 8-bit grey image, read at `scale` times its size (the net's input
    // sides rounded to multiples of 32). Boxes in image pixels. Safe from several threads.
    std::vector<TextBox> detect(const cv::Mat& grey, double scale) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plate_engine
