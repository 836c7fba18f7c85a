/*
 * Finds vehicles in a grey picture and derives the windows in which to look for their plates. find
 * stretches the picture to the net's square input, runs the net and checks the shapes of its
 * outputs; DecodeVehicles then turns the raw maps into boxes, best first. PlateBands is a separate
 * step on such a list and relies on its order when it limits the number of windows. load must
 * succeed before find returns anything, and must not overlap with it, since it replaces impl_
 * without a lock.
 */
#include "VehicleFinder.h"

#include "TextDetector.h"

#include <algorithm>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

namespace plate_engine {

namespace {

// The COCO classes of vehicles that carry plates.
struct VehicleClass {
    int coco;
    VehicleKind kind;
};
constexpr VehicleClass kVehicleClasses[] = {
    {2, VehicleKind::Car}, {3, VehicleKind::Motorbike}, {5, VehicleKind::Bus}, {7, VehicleKind::Truck}};
// The highest index in the table above. The checks on the number of classes rely on it to keep
// reads inside the heatmaps, so it has to follow any change of the table.
constexpr int kLastVehicleClass = 7;

// Dividing by the smaller area, not the union, makes a small box wholly inside a large one count
// as 1, however much their sizes differ. Boxes without area give 0.
float Overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float smaller = std::min(a.area(), b.area());
    return smaller > 0 ? inter / smaller : 0.f;
}

}  // namespace

std::vector<Vehicle> DecodeVehicles(const float* heat, const float* dist, int classes, int rows, int cols, int inputSize,
                                    cv::Size picture, float threshold) {
    std::vector<Vehicle> found;
    if (!heat || !dist || classes <= kLastVehicleClass || rows <= 0 || cols <= 0 || inputSize <= 0) return found;
    const size_t plane = static_cast<size_t>(rows) * cols;
    // Two scales follow each other: step leads from cells to input pixels, k from input pixels to
    // picture pixels. They are kept per axis because the picture was stretched to a square.
    const float stepX = static_cast<float>(inputSize) / cols, stepY = static_cast<float>(inputSize) / rows;
    const float kx = static_cast<float>(picture.width) / inputSize, ky = static_cast<float>(picture.height) / inputSize;
    for (const VehicleClass& vc : kVehicleClasses) {
        const float* map = heat + static_cast<size_t>(vc.coco) * plane;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const float v = map[static_cast<size_t>(y) * cols + x];
                // The negated comparison also drops NaN values.
                if (!(v >= threshold)) continue;
                bool peak = true;
                for (int dy = -1; dy <= 1 && peak; ++dy)
                    for (int dx = -1; dx <= 1 && peak; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // Only a strictly greater neighbour defeats a cell, so equal neighbours
                        // all stay as peaks; the overlap test below thins them out. Neighbours
                        // beyond the map's edge are skipped.
                        if (yy >= 0 && yy < rows && xx >= 0 && xx < cols && map[static_cast<size_t>(yy) * cols + xx] > v)
                            peak = false;
                    }
                if (!peak) continue;
                const size_t at = static_cast<size_t>(y) * cols + x;
                // The distances are shared by all classes, so a car and a truck peaking in the
                // same cell get the same box, and only the better one survives below.
                const float l = dist[at], t = dist[plane + at], r = dist[2 * plane + at], b = dist[3 * plane + at];
                if (!(l + r > 0) || !(t + b > 0)) continue;
                const float cx = stepX * x, cy = stepY * y;
                // With inputSize 512, 128 columns and a picture 1024 wide, cell 50 lies at cx =
                // 200; l = 20 and r = 30 then give x from 360 to 460. A box wholly outside the
                // picture ends up with x1 <= x0 or y1 <= y0 and is dropped.
                const float x0 = std::max(0.f, (cx - l) * kx), y0 = std::max(0.f, (cy - t) * ky);
                const float x1 = std::min(static_cast<float>(picture.width), (cx + r) * kx);
                const float y1 = std::min(static_cast<float>(picture.height), (cy + b) * ky);
                if (x1 > x0 && y1 > y0) found.push_back({cv::Rect2f(x0, y0, x1 - x0, y1 - y0), v, vc.kind});
            }
    }
    // The sort is stable, so equal scores keep the order of kVehicleClasses and a car stays ahead
    // of an equally scored truck.
    std::stable_sort(found.begin(), found.end(), [](const Vehicle& a, const Vehicle& b) { return a.score > b.score; });
    std::vector<Vehicle> out;
    for (const Vehicle& v : found) {
        bool covered = false;
        // Only boxes already kept count: one that overlaps nothing but a dropped box stays.
        for (const Vehicle& k : out) covered = covered || Overlap(v.box, k.box) > 0.5f;
        if (!covered) out.push_back(v);
    }
    return out;
}

std::vector<cv::Rect> PlateBands(const std::vector<Vehicle>& vehicles, cv::Size picture, size_t most) {
    std::vector<cv::Rect> out;
    const cv::Rect whole(0, 0, picture.width, picture.height);
    for (const Vehicle& v : vehicles) {
        if (out.size() >= most) break;
        const cv::Rect2f& b = v.box;
        // A plate a fifth of its vehicle's width is still a few pixels high for the smallest
        // vehicles kept.
        if (b.width < 32 || b.height < 32) continue;
        // Shares of the box: left, top, right, bottom. A motorbike's box is loose and seen from
        // the side its plate is at one end, level with the seat or below it: the band runs past
        // both ends. A car's, bus's or truck's plate is on the middle of its lower half.
        float x0 = 0.1f, y0 = 0.5f, x1 = 0.9f, y1 = 1.0f;
        // A motorbike box at (100, 100) of 80 x 120 gives x from 80 to 200 and y from 130 to 220.
        // A car box there of 200 x 100 gives x from 120 to 280 and y from 150 to 200.
        if (v.kind == VehicleKind::Motorbike) x0 = -0.25f, y0 = 0.25f, x1 = 1.25f, y1 = 1.0f;
        const cv::Rect r = cv::Rect(cv::Point(cvRound(b.x + x0 * b.width), cvRound(b.y + y0 * b.height)),
                                    cv::Point(cvRound(b.x + x1 * b.width), cvRound(b.y + y1 * b.height))) &
                           whole;
        // Measured after clipping, so a band lying mostly outside the picture is dropped even if
        // its vehicle is large.
        if (r.width < 16 || r.height < 16) continue;
        bool inside = false;
        // The share is taken of the new window, so a large window that surrounds a small earlier
        // one is still added.
        for (const cv::Rect& k : out) inside = inside || (k & r).area() > 0.7f * r.area();
        if (!inside) out.push_back(r);
    }
    return out;
}

const char* const VehicleFinder::kModelFile = "centernet.onnx";

struct VehicleFinder::Impl {
    std::unique_ptr<Ort::Session> session;
    int size = 0;
};

VehicleFinder::VehicleFinder() = default;
VehicleFinder::~VehicleFinder() = default;

bool VehicleFinder::load(const std::string& folder, int threads, std::string& error) {
    std::string model;
    if (!ModelFileIn(folder, kModelFile, model, error)) return false;
    auto impl = std::make_unique<Impl>();
    try {
        impl->session = std::make_unique<Ort::Session>(SharedOrtEnv(), model.c_str(), SessionOptionsFor(threads));
        Ort::AllocatorWithDefaultOptions alloc;
        const std::vector<int64_t> shape = impl->session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // find passes the name "images" literally and takes S / 4 as the side of the output maps,
        // hence the tests of the name and of divisibility by 4. A side the model leaves open is
        // reported as -1 and fails the lower bound. The throw lands in the catch below and becomes
        // the error text.
        if (impl->session->GetInputCount() != 1 || std::string(impl->session->GetInputNameAllocated(0, alloc).get()) != "images" ||
            shape.size() != 4 || shape[1] != 3 || shape[2] != shape[3] || shape[2] < 32 || shape[2] % 4 != 0 || shape[2] > 2048)
            throw std::runtime_error("no input \"images\" [1, 3, S, S]");
        impl->size = static_cast<int>(shape[2]);
    } catch (const std::exception& e) {
        error = std::string("cannot load model ") + model + ": " + e.what();
        return false;
    }
    // find needs impl_, so it is set before the trial pass. A failure there empties it again,
    // along with a net loaded earlier.
    impl_ = std::move(impl);
    // One pass checks the outputs (and makes the slow first run now).
    std::string why;
    try {
        cv::Mat blank(impl_->size, impl_->size, CV_8UC1, cv::Scalar(0));
        // The vehicles found do not matter here; find reports a wrong output layout by throwing.
        find(blank);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        impl_.reset();
        error = std::string("cannot run model ") + model + ": " + why;
        return false;
    }
    return true;
}

std::vector<Vehicle> VehicleFinder::find(const cv::Mat& grey, float threshold) const {
    if (!impl_ || grey.empty() || grey.type() != CV_8UC1) return {};
    const int s = impl_->size;
    cv::Mat in;
    cv::resize(grey, in, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);
    // The grey value stands in each of the three channels.
    const size_t plane = static_cast<size_t>(s) * s;
    std::vector<float> input(3 * plane);
    for (int y = 0; y < s; ++y) {
        const uint8_t* p = in.ptr<uint8_t>(y);
        float* row = input.data() + static_cast<size_t>(y) * s;
        // One pass fills the three planes of the planar input, each s * s values long.
        for (int x = 0; x < s; ++x) row[x] = row[plane + x] = row[2 * plane + x] = p[x];
    }
    const int64_t shape[4] = {1, 3, s, s};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    const char* inNames[] = {"images"};
    // The order of these names fixes the results: result[0] is the heatmaps, result[1] the
    // distances.
    const char* outNames[] = {"keypoints", "wh"};
    auto result = impl_->session->Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 2);
    const auto heat = result[0].GetTensorTypeAndShapeInfo().GetShape();
    const auto dist = result[1].GetTensorTypeAndShapeInfo().GetShape();
    const int cells = s / 4;
    // DecodeVehicles indexes raw pointers without knowing their length, so the shapes must be
    // verified first. A mismatch throws to the caller, unlike an unsuitable picture, which gives
    // an empty list.
    if (heat.size() != 4 || heat[0] != 1 || heat[2] != cells || heat[3] != cells || dist.size() != 4 || dist[0] != 1 ||
        dist[1] != 4 || dist[2] != cells || dist[3] != cells || heat[1] <= kLastVehicleClass)
        throw std::runtime_error("outputs \"keypoints\" and \"wh\" are not [1, C, S/4, S/4] and [1, 4, S/4, S/4]");
    return DecodeVehicles(result[0].GetTensorData<float>(), result[1].GetTensorData<float>(), static_cast<int>(heat[1]),
                          cells, cells, s, grey.size(), threshold);
}

}  // namespace plate_engine
