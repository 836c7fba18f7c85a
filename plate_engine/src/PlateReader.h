// The plate reader: finds lines of plate characters in a grey image and reads them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PlateFormats.h"

namespace plate_engine {

// A line of character-like shapes found in the image.
struct TextLine {
    cv::Rect box;                   // union of the characters, in image pixels
    std::vector<cv::Rect> chars;    // the character shapes, in image pixels
    float charHeight = 0.f;         // median character height
    float angle = 0.f;              // slope of the line, radians
    bool brightText = false;        // light characters on a dark plate
    bool continues = false;         // joined text of the same height goes on beyond an end (a sign, not a plate)
};

class ReadPool;

// Finds the lines of character-like shapes in an 8-bit grey image, in both polarities and at
// several scales; with a pool, the scales and polarities are looked at side by side.
std::vector<TextLine> FindTextLines(const cv::Mat& grey, ReadPool* pool = nullptr);

struct PlateReading {
    cv::Rect box;        // the plate, in image pixels
    FormatRead read;
};

// The recogniser's input for a grey line crop 48 pixels high: 1 x 3 x 48 x width values in -1..1
// (the grey value in each of the three channels). Empty for any other crop.
std::vector<float> RecogniserInput(const cv::Mat& crop);

// One place of a reading with a fixed number of characters: its character (A-Z, 0-9), its first
// and last step, and whether it was split off a run of the same character.
struct CharacterPlace {
    char ch = 0;
    int first = 0, last = 0;
    bool split = false;
};

// The most likely reading of exactly n letters and digits, by a Viterbi search over a CTC
// recogniser's per-step log probabilities (lp: A-Z then 0-9; lg: no character at all), with one
// character per place. A run of one character may be split into two places, at a cost. Empty when
// the steps cannot hold n characters.
std::vector<CharacterPlace> DecodeCharacters(const std::vector<std::array<float, 36>>& lp, const std::vector<float>& lg,
                                             size_t n);

// The recogniser trained by the project on generated plate lines (plate_engine/tools/line_recogniser),
// and its classes after the blank, one a line: digits, letters, '-', '.' and the space.
inline constexpr const char* kLineRecogniserFile = "plate_lines_rec.onnx";
inline constexpr const char* kLineRecogniserKeys = "plate_lines_keys.txt";
inline constexpr size_t kLineRecogniserClasses = 40;

class Recognizer;
class TextDetector;
class Upscaler;
class SerialOpenCv;

class PlateReader {
public:
    PlateReader();
    ~PlateReader();
    PlateReader(const PlateReader&) = delete;
    PlateReader& operator=(const PlateReader&) = delete;

    // Loads the recogniser ("ch_PP-OCRv4_rec_infer.onnx" and "ppocr_keys_v1.txt") and the text
    // finder ("ch_PP-OCRv4_det_infer.onnx") from modelFolder.
    // False with the reason in error otherwise. The vehicle finder ("centernet.onnx") is loaded
    // from the same folder when a picture first needs it; without it (one line on the standard
    // error says why) small pictures are read without looking closely at the vehicles' plate bands.
    // The learned enlarger of small plates (kUpscalerFile) and the recogniser of plate lines
    // (kLineRecogniserFile with its classes in kLineRecogniserKeys) are optional: without one, or
    // when it does not load, the reader reads without it and notices() says why. A loaded reader keeps OpenCV's calls on their calling
    // thread (see SerialOpenCv) until it is destroyed.
    bool load(const std::string& modelFolder, int threads, std::string& error);

    // Reads the plates of an 8-bit grey image, best first. Safe to call from several threads.
    std::vector<PlateReading> read(const cv::Mat& grey, const CountryWeights& weights) const;

    // The recogniser model file in use (empty before a successful load).
    std::string modelFile() const;

    // Whether the vehicle finder is at hand (loading it now if no picture has needed it yet).
    bool vehicleSearch() const;
    // Why the last load left out the optional models, a line each naming its file; empty when all loaded.
    std::vector<std::string> notices() const;
    // Whether the learned enlarger is loaded.
    bool enlarges() const;
    // Whether the recogniser of plate lines is loaded.
    bool readsPlateLines() const;

    // The crops of the lines that read() would read, in its order (calibration aid).
    static std::vector<cv::Mat> lineCrops(const cv::Mat& grey);

    // Reads one deskewed crop of a line of characters (test and tuning aid), by the general
    // recogniser or by the recogniser of plate lines (none when it is not loaded): the hypotheses
    // in crop pixels.
    std::vector<CharHyp> readCrop(const cv::Mat& crop, bool byPlateLines = false) const;

private:
    std::unique_ptr<Recognizer> rec_;
    std::unique_ptr<TextDetector> det_;
    struct LazyVehicles;
    std::unique_ptr<LazyVehicles> veh_;     // the vehicle finder, loaded at its first use
    std::unique_ptr<ReadPool> pool_;        // reads an image's lines side by side
    std::unique_ptr<Upscaler> up_;          // the learned enlarger of small lines; none without its model
    std::unique_ptr<Recognizer> lines_;     // the recogniser of small plate lines; none without its model
    std::vector<std::string> notices_;
    std::unique_ptr<SerialOpenCv> serial_;  // OpenCV on the calling thread while the reader is loaded
};

}  // namespace plate_engine
