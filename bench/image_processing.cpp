// The image-processing module's detect export with the default detector on 1280x720 frames: 1, 4
// and 12 cameras, each its own camera id (so its own model) on its own thread. The module is
// loaded as the core loads it, by dlopen from the folder of the binaries, and each camera is set
// up with updatecam(cam, objects only, the model folder). The reference is the plain network in
// the same run: the same file, the same threads, only blobFromImage and Net::forward.
// Figures: frames detected per second over all cameras, and resident memory per camera.
//
// Each measurement runs in a fresh process (this program again, with --child), so the memory of
// one does not hide in another's allocator; every camera count is measured three times each way
// (the order alternating) and the fastest run of each kind is kept: the machine may be shared.
//
//   image_processing --model <models>/centernet.onnx [--module libZelmor.Image.Processing.so]
//                    [--cameras 1,4,12] [--frames N] [--video vtest.avi]
#include "BenchCommon.h"
#include "ImageProcessingModule.h"

#include <dlfcn.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ip = zelmor_image_processing;

struct Options {
    std::string model;    // the default detector's file; its folder is the module's model folder
    std::string module;   // the module's absolute path (default: beside this program)
    std::string video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    std::vector<int> cameras{1, 4, 12};
    int frames = 64;   // frames over all cameras per measurement (at least 12 per camera)
    std::string child;  // "detect" or "plain": run one measurement and print it
};

// 1280x720 frames: people walking (the video, stretched), or noise when it is missing.
std::vector<cv::Mat> load_frames(const std::string& video, int count, std::string& source) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(video);
    cv::Mat f;
    for (int i = 0; capture.isOpened() && frames.size() < static_cast<size_t>(count) && capture.read(f); ++i) {
        if (i % 25)
            continue;
        cv::Mat big;
        cv::resize(f, big, cv::Size(1280, 720));
        frames.push_back(big);
    }
    source = frames.empty() ? "noise" : "vtest.avi";
    cv::RNG rng(7);
    while (frames.size() < static_cast<size_t>(count)) {
        cv::Mat noise(720, 1280, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
        frames.push_back(noise);
    }
    return frames;
}

// One camera's work: its frame count of passes, frames taken in turn.
class Camera {
public:
    virtual ~Camera() = default;
    virtual size_t pass(const cv::Mat& frame) = 0;   // answers the boxes found (0 for plain)
};

// The module's exports, resolved once per process; the library is never closed.
struct Exports {
    ip::initialize_fn initialize = nullptr;
    ip::updatecam_fn updatecam = nullptr;
    ip::detect_fn detect = nullptr;
};

const Exports& open_module(const std::string& path) {
    static const Exports exports = [&] {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error("could not load the dynamic library: " + path + ": " + dlerror());
        Exports e;
        e.initialize = reinterpret_cast<ip::initialize_fn>(dlsym(handle, "initialize"));
        e.updatecam = reinterpret_cast<ip::updatecam_fn>(dlsym(handle, "updatecam"));
        e.detect = reinterpret_cast<ip::detect_fn>(dlsym(handle, "detect"));
        if (!e.initialize || !e.updatecam || !e.detect)
            throw std::runtime_error("the module " + path + " lacks initialize, updatecam or detect");
        e.initialize();
        return e;
    }();
    return exports;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// One camera id of the module, with the result blocks a caller keeps for it.
class DetectCamera : public Camera {
public:
    DetectCamera(const Exports& module, int cam, const std::string& model_folder)
        : module_(module), cam_(cam), ints_(ip::kMaxObjectRecords * 7) {
        for (int i = 0; i < ip::kMaxObjectRecords; ++i)
            records_.push_back(ints_.data() + 7 * i);
        if (module_.updatecam(cam_, true, false, false, false, model_folder.c_str()) != 1)
            throw std::runtime_error("updatecam failed for camera " + std::to_string(cam_) + " with models in " +
                                     model_folder);
    }
    size_t pass(const cv::Mat& frame) override {
        const int32_t n = module_.detect(frame, cam_, records_.data());
        if (n < 0)
            throw std::runtime_error("detect answered " + std::to_string(n));
        return static_cast<size_t>(n);
    }

private:
    const Exports& module_;
    int cam_;
    std::vector<int32_t> ints_;
    std::vector<int32_t*> records_;
};

class PlainCamera : public Camera {
public:
    explicit PlainCamera(const std::string& path) : net_(cv::dnn::readNetFromONNX(path)) {
        pass(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0)));
    }
    size_t pass(const cv::Mat& frame) override {
        net_.setInput(cv::dnn::blobFromImage(frame, 1.0, cv::Size(kSize, kSize), cv::Scalar(), true, false, CV_32F),
                      "images");
        net_.forward(outs_, names_);
        return 0;
    }

private:
    static constexpr int kSize = 320;
    cv::dnn::Net net_;
    std::vector<cv::Mat> outs_;
    const std::vector<std::string> names_{"keypoints", "wh"};
};

// Prints "rate boxes bytes_per_camera".
int run_child(const Options& o, int cameras) {
    std::string source;
    const auto frames = load_frames(o.video, 8, source);
    const Exports* module = o.child == "detect" ? &open_module(o.module) : nullptr;
    const long long base = bench::ResidentBytes();
    std::vector<std::unique_ptr<Camera>> cams;
    for (int i = 0; i < cameras; ++i) {
        if (module)
            cams.push_back(std::make_unique<DetectCamera>(*module, i + 1, folder_of(o.model)));
        else
            cams.push_back(std::make_unique<PlainCamera>(o.model));
    }
    const int per_camera = std::max(12, o.frames / cameras);
    std::atomic<size_t> boxes{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    double start = 0;
    for (int i = 0; i < cameras; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            size_t found = 0;
            try {
                for (int k = 0; k < per_camera; ++k)
                    found += cams[i]->pass(frames[(i + k) % frames.size()]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "image_processing: camera %d: %s\n", i + 1, e.what());
                failed.store(true);
            }
            boxes.fetch_add(found);
        });
    while (ready.load() < cameras)
        std::this_thread::yield();
    start = bench::NowSeconds();
    go.store(true);
    for (auto& t : threads)
        t.join();
    const double seconds = bench::NowSeconds() - start;
    const long long per_cam = (bench::ResidentBytes() - base) / cameras;
    if (failed.load())
        return 1;
    std::printf("%.3f %zu %lld %s\n", cameras * per_camera / seconds, boxes.load(), per_cam, source.c_str());
    return 0;
}

struct Measured {
    double rate = 0;
    size_t boxes = 0;
    long long bytes = 0;
    std::string source;
    bool ok = false;
};

Measured measure(const Options& o, const std::string& kind, int cameras) {
    std::ostringstream cmd;
    cmd << "'/proc/" << getpid() << "/exe' --child " << kind << " --cameras " << cameras << " --frames " << o.frames
        << " --model '" << o.model << "' --module '" << o.module << "' --video '" << o.video << "'";
    Measured m;
    FILE* p = popen(cmd.str().c_str(), "r");
    if (!p)
        return m;
    char source[64] = {};
    m.ok = std::fscanf(p, "%lf %zu %lld %63s", &m.rate, &m.boxes, &m.bytes, source) == 4;
    m.source = source;
    m.ok = pclose(p) == 0 && m.ok;
    return m;
}

std::string program_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--model") o.model = v;
        else if (k == "--module") o.module = v;
        else if (k == "--video") o.video = v;
        else if (k == "--cameras") o.cameras = bench::NumberList(v);
        else if (k == "--frames") o.frames = std::stoi(v);
        else if (k == "--child") o.child = v;
    }
    if (o.model.empty() || o.cameras.empty()) {
        std::fprintf(stderr, "usage: image_processing --model <models>/centernet.onnx [--module PATH] "
                             "[--cameras 1,4,12] [--frames N] [--video FILE]\n");
        return 2;
    }
    if (o.module.empty())
        o.module = folder_of(program_path()) + ip::kModuleFileName;
    // The core hands the module an absolute model folder.
    if (char* full = realpath(o.model.c_str(), nullptr)) {
        o.model = full;
        std::free(full);
    }
    try {
        if (!o.child.empty())
            return run_child(o, o.cameras.front());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_processing: %s\n", e.what());
        return 1;
    }

    int failures = 0;
    for (int n : o.cameras) {
        Measured detect, plain;
        for (int round = 0; round < 3; ++round) {
            // Alternate the order so that neither kind always runs on a warmer machine.
            for (const char* kind : round % 2 ? std::vector<const char*>{"detect", "plain"}
                                          : std::vector<const char*>{"plain", "detect"}) {
                const Measured m = measure(o, kind, n);
                Measured& best = std::strcmp(kind, "detect") == 0 ? detect : plain;
                if (m.ok && m.rate > best.rate)
                    best = m;
                std::fprintf(stderr, "%d cameras, %s: %s %.2f frames/s, %.1f MiB a camera\n", n, kind,
                             m.ok ? "" : "FAILED", m.rate, m.bytes / 1048576.0);
            }
        }
        bench::Result r;
        r.name = "image_processing_detect_" + std::to_string(n) + "cam";
        r.unit = "frames/s";
        r.target = ">=0.9x";
        if (!detect.ok || !plain.ok) {
            r.value = "failed";
            r.note = "a measurement failed; see the log";
            ++failures;
        } else {
            r.value = bench::Num(detect.rate);
            r.reference = bench::Num(plain.rate);
            r.against = "blobFromImage + Net::forward of the same frames";
            r.pass = detect.rate >= 0.9 * plain.rate ? "yes" : "no";
            r.note = "1280x720 " + detect.source + " frames, CenterNet 320, OpenCV dnn, a thread a camera; the module's detect export (dlopen, one camera id each, objects without tracking) "
                     "vs blobFromImage + Net::forward of the same file; detect also resizes and swaps channels "
                     "apart from the blob, copies the two outputs, decodes peaks, suppresses overlaps and writes "
                     "the blocks; memory a camera " + bench::Num(detect.bytes / 1048576.0, 1) + " MiB (plain " +
                     bench::Num(plain.bytes / 1048576.0, 1) + " MiB); " + std::to_string(detect.boxes) + " boxes";
        }
        bench::Print(r);
    }
    return failures ? 1 : 0;
}
