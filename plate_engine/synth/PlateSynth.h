// Generated plate pictures for the engine's tests and benchmark: plates of the supported countries
// drawn with a real font, placed into street-like scenes with other text, noise, blur and tilt.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plate_synth {

enum class Layout { OneLine, TwoLine };

struct PlateSpec {
    std::string text;      // the text the engine should read ("51F-123.45", "ABC 1234", "500 12-34")
    std::string iso;       // "VN", "PH", "JP"
    std::string top;       // what is drawn on the top (or only) line
    std::string bottom;    // what is drawn on the bottom line (two-line plates)
    Layout layout = Layout::OneLine;
    bool brightText = false;  // light characters on a dark plate
    bool yellowGround = false;  // a yellow plate (commercial vehicles); otherwise yellow now and then
    std::string band;         // small words printed across the top of the plate, above the characters
};

struct SceneOptions {
    int width = 1024, height = 576;
    int plates = 1;
    float minPlateWidth = 90, maxPlateWidth = 260;  // one-line plate width; two-line plates are narrower
    float maxTiltDeg = 12;
    float maxBlur = 1.2f;     // Gaussian sigma
    float maxNoise = 8;       // noise sigma in grey levels
    bool clutter = true;      // signs, stickers and other text around
    float brightTextShare = 0.2f;
    float twoLineShare = 0.35f;
};

struct PlacedPlate {
    PlateSpec spec;
    cv::Rect box;   // bounding box of the plate in the scene
};

struct Scene {
    cv::Mat image;  // BGR
    std::vector<PlacedPlate> plates;
};

class Generator {
public:
    explicit Generator(uint32_t seed);
    ~Generator();

    PlateSpec randomPlate(const std::string& iso, Layout layout);
    PlateSpec randomPlate();  // any country and layout
    // The plate alone, front view, about `width` pixels wide, BGR.
    cv::Mat drawPlate(const PlateSpec& p, int width);
    Scene scene(const SceneOptions& o);
    Scene scene(const SceneOptions& o, const std::vector<PlateSpec>& plates);
    // A scene with signs and text but no plate.
    cv::Mat clutterOnly(int width, int height);

    std::mt19937& rng() { return rng_; }

private:
    struct Fonts;
    void drawText(cv::Mat& img, const std::string& text, cv::Point org, int height, cv::Scalar colour, bool condensed);
    void addClutter(cv::Mat& scene);
    std::mt19937 rng_;
    Fonts* fonts_;
};

}  // namespace plate_synth
