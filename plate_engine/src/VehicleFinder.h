// The vehicle finder: a CenterNet trained on COCO ("centernet.onnx", the same file the core's
// person and vehicle detector uses) finds cars, motorbikes, buses and trucks, and the band of each
// box where its plate sits is looked at closely (see PlateBands).
//
// The net takes `images` [1, 3, S, S]: the picture stretched to S x S, RGB, raw 0..255 values. It
// gives `keypoints` [1, C, S/4, S/4], one heatmap per COCO class after the sigmoid, and `wh`
// [1, 4, S/4, S/4], the left, top, right and bottom distances in input pixels of a box from the
// point (4x, 4y) of its cell. Only the four vehicle classes are decoded here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plate_engine {

enum class VehicleKind { Car, Motorbike, Bus, Truck };

struct Vehicle {
    cv::Rect2f box;   // picture pixels, inside the picture
    float score = 0;  // the class heatmap's value at the box's centre
    VehicleKind kind = VehicleKind::Car;
};

// The vehicles of one pass's maps: heat [classes][rows][cols] and dist [4][rows][cols], both
// row-major; inputSize: S. Local maxima of a 3 x 3 window of a vehicle class at or above
// threshold, scaled to a picture of `picture` size, the best of boxes of any vehicle class that
// overlap by more than half (a van is often both a car and a truck), clamped to the picture.
// Best first. Empty when the maps have fewer than the COCO vehicle classes.
std::vector<Vehicle> DecodeVehicles(const float* heat, const float* dist, int classes, int rows, int cols, int inputSize,
                                    cv::Size picture, float threshold);

// The windows in which each vehicle's plate may lie, in picture pixels: for a motorbike the lower
// three quarters of its box, widened past both ends by a quarter of its width; for a car, bus or
// truck the middle four fifths of its lower half.
// Vehicles too small for a readable plate give none; a window mostly inside an earlier one is
// left out. At most `most` windows, in the vehicles' order.
std::vector<cv::Rect> PlateBands(const std::vector<Vehicle>& vehicles, cv::Size picture, size_t most);

class VehicleFinder {
public:
    VehicleFinder();
    ~VehicleFinder();
    VehicleFinder(const VehicleFinder&) = delete;
    VehicleFinder& operator=(const VehicleFinder&) = delete;

    // The model's file name in the model folder.
    static const char* const kModelFile;

    // Loads kModelFile from folder and checks its layout with one pass; false with the reason
    // (naming the file) otherwise.
    bool load(const std::string& folder, int threads, std::string& error);

    // The vehicles of an 8-bit grey picture, best first. Safe from several threads.
    std::vector<Vehicle> find(const cv::Mat& grey, float threshold = 0.3f) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plate_engine
