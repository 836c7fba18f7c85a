// The advanced plate detector as it ships (the built CPU module, loaded at run time, on the
// packaged text detector) on generated Japanese and Vietnamese scenes with clutter, on one thread:
// the plates found, the other boxes per scene and the milliseconds per frame, against the plate
// engine's time on the same frames in the same run. A plate counts as found when a box lies at
// least 70 % inside it and covers at least 30 % of it.
//
//   advanced_detect [--scenes N] [--seed S] [--module FILE.so] [--model FILE.onnx] [--models DIR] [--verbose]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "BenchCommon.h"
#include "PlateReader.h"
#include "PlateSynth.h"
#include "alpr/DetectPlateResult.h"

namespace {

// Follows the link to the running program, so the default module and model paths do not depend on
// the working directory. Falls back to "." when the link cannot be resolved.
std::string OwnFolder() {
    std::error_code ec;
    auto p = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? "." : p.parent_path().string();
}

using Init = int32_t (*)(const char*);
using Detect = int32_t (*)(cv::Mat*, DetectPlateResult*);

// One country's tally, started afresh for each. engineMs stays empty when the plate engine did not
// load.
struct Figures {
    int plates = 0, found = 0, scenes = 0, otherBoxes = 0;
    std::vector<double> moduleMs, engineMs;
};

// Takes a copy because it sorts. An even count gives the upper middle value: 10, 20, 30, 40 gives
// 30.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The first test turns away boxes much larger than the plate, the second small fragments of it.
// For a 100x40 plate (4000) and a 60x30 box (1800) with 50 of its columns on the plate, the
// overlap is 1500, which passes both 1260 and 1200. An empty box passes the first test as 0 >= 0
// but fails the second.
bool Inside(const cv::Rect& box, const cv::Rect& plate) {
    const double in = (box & plate).area();
    return in >= 0.7 * box.area() && in >= 0.3 * plate.area();
}

}  // namespace

int main(int argc, char** argv) {
    int scenes = 200;
    uint32_t seed = 20261228;
    const std::string own = OwnFolder();
    std::string module = own + "/../advanced/img_processing_cpu/libZelmor.Image.Processing.Advanced.CPU.so";
    std::string model = own + "/../advanced/models/ch_PP-OCRv4_det_infer.onnx";
    std::string engineModels = own + "/models";
    bool verbose = false;
    // An unknown option, or a value option standing last without its value, ends in the usage text
    // and exit code 2. A scene count of zero or one that is not a number becomes 1.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scenes" && i + 1 < argc) scenes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--module" && i + 1 < argc) module = argv[++i];
        else if (a == "--model" && i + 1 < argc) model = argv[++i];
        else if (a == "--models" && i + 1 < argc) engineModels = argv[++i];
        else if (a == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--scenes N] [--seed S] [--module FILE.so] [--model FILE.onnx] [--models DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    cv::setNumThreads(1);
    std::error_code ec;
    // An existing file given by bare name becomes an absolute path here; without a slash in it,
    // dlopen would search the library path instead.
    module = std::filesystem::weakly_canonical(module, ec).string();
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto init = lib ? reinterpret_cast<Init>(dlsym(lib, "initialize_detect_plate")) : nullptr;
    auto detect = lib ? reinterpret_cast<Detect>(dlsym(lib, "detect_plate")) : nullptr;
    if (!init || !detect) {
        std::fprintf(stderr, "advanced_detect: cannot load %s: %s\n", module.c_str(), dlerror());
        return 1;
    }
    const int32_t ready = init(model.c_str());
    if (ready != 1) {
        std::fprintf(stderr, "advanced_detect: the module answers %d for %s\n", ready, model.c_str());
        return 1;
    }
    plate_engine::PlateReader engine;
    std::string err;
    const bool haveEngine = engine.load(engineModels, 1, err);
    // A missing engine is not fatal: the module is still measured and the reference column shows
    // "-".
    if (!haveEngine) std::fprintf(stderr, "advanced_detect: no plate engine for the reference: %s\n", err.c_str());

    struct Country {
        const char* iso;
        const char* name;
        float twoLineShare;
    };
    const Country countries[] = {{"JP", "japan", 1.0f}, {"VN", "vietnam", 0.35f}};
    // One generator serves both countries in turn, so the Vietnamese scenes depend on the number
    // of Japanese scenes drawn before them. Compare runs only with the same seed and the same
    // --scenes.
    plate_synth::Generator gen(seed);
    for (const Country& c : countries) {
        Figures f;
        for (int s = 0; s < scenes; ++s) {
            plate_synth::SceneOptions o;
            o.twoLineShare = c.twoLineShare;
            // The draw lies in [0, 1), so a share of 1.0 makes every plate two-line. With 0.35, a
            // draw of 0.2 gives two lines and 0.6 gives one. It uses the generator's own random
            // source, which keeps the layouts repeatable by seed.
            const plate_synth::Layout layout = std::uniform_real_distribution<float>(0, 1)(gen.rng()) < c.twoLineShare
                                                   ? plate_synth::Layout::TwoLine
                                                   : plate_synth::Layout::OneLine;
            auto scene = gen.scene(o, {gen.randomPlate(c.iso, layout)});
            DetectPlateResult result;
            // A second header on the same pixels, not a clone; the engine's grey picture is later
            // made from that same buffer.
            cv::Mat image = scene.image;
            const auto t0 = std::chrono::steady_clock::now();
            const int32_t answer = detect(&image, &result);
            f.moduleMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            std::vector<cv::Rect> boxes;
            // An answer of zero or less leaves the list empty, so the scene's plates count as
            // missed while its time is still recorded. The four numbers are taken as x, y, width
            // and height, and are copied out before release().
            for (int i = 0; answer > 0 && i < result.count; ++i)
                boxes.emplace_back(result.boxes[i][0], result.boxes[i][1], result.boxes[i][2], result.boxes[i][3]);
            result.release();
            for (const auto& p : scene.plates) {
                ++f.plates;
                // A plate counts once however many boxes hit it, for example one box on each of
                // its two lines.
                const bool hit = std::any_of(boxes.begin(), boxes.end(), [&](const cv::Rect& b) { return Inside(b, p.box); });
                f.found += hit;
                if (!hit && verbose) {
                    std::fprintf(stderr, "missed %s scene %d plate %d,%d %dx%d:", c.iso, s, p.box.x, p.box.y, p.box.width,
                                 p.box.height);
                    for (const auto& b : boxes) std::fprintf(stderr, " [%d,%d %dx%d]", b.x, b.y, b.width, b.height);
                    std::fprintf(stderr, "\n");
                }
            }
            // Tested box by box: extra boxes on a plate already found are not counted, but one
            // that overlaps a plate too little to pass Inside() is.
            for (const auto& b : boxes)
                f.otherBoxes += std::none_of(scene.plates.begin(), scene.plates.end(),
                                             [&](const plate_synth::PlacedPlate& p) { return Inside(b, p.box); });
            ++f.scenes;
            if (haveEngine) {
                cv::Mat grey;
                // The grey conversion stays outside the timed span, so the reference covers the
                // read alone.
                cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
                const auto e0 = std::chrono::steady_clock::now();
                engine.read(grey, {});
                f.engineMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - e0).count());
            }
        }
        const double foundPct = 100.0 * f.found / std::max(1, f.plates);
        const double moduleMs = Median(f.moduleMs), engineMs = Median(f.engineMs);
        const std::string prefix = std::string("advanced_detect_") + c.name;
        const bool japan = std::string(c.iso) == "JP";
        // Only Japan has a target, judged on the unrounded share: 194 of 200 is 97 and passes, 193
        // is 96.5 and does not. The braces fill Result by position and stop at note, leaving
        // against at its default.
        bench::Print({prefix + "_plates_found", bench::Num(foundPct), "%", "-", japan ? ">=97" : "-",
                      japan ? (foundPct >= 97 ? "yes" : "no") : "-",
                      std::to_string(f.found) + " of " + std::to_string(f.plates) + " plates in 1024x576 scenes with clutter, seed " +
                          std::to_string(seed)});
        bench::Print({prefix + "_other_boxes", bench::Num(static_cast<double>(f.otherBoxes) / std::max(1, f.scenes)),
                      "per_scene", "-", "-", "-", "boxes on no plate (signs, stickers)"});
        bench::Print({prefix + "_median_ms", bench::Num(moduleMs, 1), "ms", haveEngine ? bench::Num(engineMs, 1) : "-", "-",
                      "-", "the module at 640 input on one thread; reference: the plate engine's read of the same frames"});
    }
    // A missed target shows only in the pass field; the exit code stays 0.
    return 0;
}
