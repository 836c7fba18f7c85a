// The advanced plate detector: one ONNX network, run on the processor through ONNX Runtime, whose
// kind is told by its output when it is loaded:
//   YOLO rows      [1, N, 5 + C]  centre x, centre y, width, height, objectness, C class scores
//   YOLO with NMS  [M, 7]         batch, x1, y1, x2, y2, class, score (suppression done by the net)
//   text map       [1, 1, H, W]   the probability that a pixel lies on text (a text detector):
//                                 the lines are found, the two lines of one plate joined, and the
//                                 boxes of a plate's shape kept
// Boxes come back in pixels of the image given, best first, at most kMaxPlates of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace advanced_detector {

constexpr int kMaxPlates = 10;
constexpr float kScoreThreshold = 0.3f;
constexpr float kIouThreshold = 0.45f;

enum class OutputLayout { Unknown, YoloRows, YoloNms, TextMap };

// The layout of an output of this shape (-1 for a dimension the net leaves open).
OutputLayout LayoutOfShape(const std::vector<int64_t>& shape);

struct PlateBox {
    cv::Rect box;
    float score = 0.f;
};

// How an image is fitted into a net's input: scaled by `scale` keeping its shape, then shifted
// by (padX, padY) into the middle of the grey surround.
struct Letterbox {
    float scale = 1.f;
    float padX = 0.f, padY = 0.f;
    cv::Size input;
    static Letterbox Fit(cv::Size image, cv::Size input);
    // A box of input pixels back in pixels of an image of size `image`, clipped to it.
    cv::Rect to_image(float x1, float y1, float x2, float y2, cv::Size image) const;
};

// Decoding of the two YOLO layouts, in input pixels mapped back through lb: boxes whose score is
// below kScoreThreshold are dropped; overlapping boxes are suppressed (the rows layout only, the
// other comes suppressed); best first; at most kMaxPlates.
std::vector<PlateBox> DecodeYoloRows(const float* data, int64_t rows, int64_t cols, const Letterbox& lb,
                                     cv::Size image);
std::vector<PlateBox> DecodeYoloNms(const float* data, int64_t rows, const Letterbox& lb, cv::Size image);

// Plates from lines of text (axis-aligned boxes, image pixels, each with its mean probability):
// a line joined with the one just above or below it when they look like the two lines of one
// plate, and with what the picture's edge left of a plate's other line; then the boxes of a
// plate's shape that the picture's edge does not cut, best first, at most kMaxPlates. One plate
// gives one box.
std::vector<PlateBox> PlatesOfTextLines(std::vector<PlateBox> lines, cv::Size image);

// The answers of initialize_detect_plate.
enum LoadResult : int32_t { kReady = 1, kNoFile = 2, kNotLoadable = 3, kUnknownLayout = 4 };

class PlateDetector {
public:
    PlateDetector();
    ~PlateDetector();
    PlateDetector(const PlateDetector&) = delete;
    PlateDetector& operator=(const PlateDetector&) = delete;

    // Loads the network at path (one thread); error says why when the answer is not kReady.
    LoadResult load(const std::string& path, std::string& error);
    OutputLayout layout() const;
    // The width of the input that a text map is read at (its height follows the image's shape).
    void set_text_map_width(int width);

    // The plates of an 8-bit BGR image. Throws on a failing run.
    std::vector<PlateBox> detect(const cv::Mat& bgr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace advanced_detector
