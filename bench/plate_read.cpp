// Reads a fixed generated set of plates in 1024 x 576 street-like scenes on one thread and prints
// the exact-text rate, the plate-found rate, the rate of wrong texts read with confidence 0.8 or
// more, and the time per frame.
//
//   plate_read [--plates N] [--seed S] [--models DIR] [--verbose]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "PlateReader.h"
#include "PlateSynth.h"

namespace {

std::string OwnFolder() {
    std::error_code ec;
    auto p = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? "." : p.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    int plates = 500;
    uint32_t seed = 20261227;
    std::string models = OwnFolder() + "/models";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plates" && i + 1 < argc) plates = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--models" && i + 1 < argc) models = argv[++i];
        else if (a == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--plates N] [--seed S] [--models DIR] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // One core: OpenCV would otherwise spread the reader's filters over every core.
    cv::setNumThreads(1);
    plate_engine::PlateReader reader;
    std::string err;
    if (!reader.load(models, 1, err)) {
        std::fprintf(stderr, "plate_read: %s\n", err.c_str());
        return 1;
    }
    plate_synth::Generator gen(seed);
    int total = 0, exact = 0, found = 0, wrongSure = 0, frames = 0;
    std::map<std::string, std::pair<int, int>> byKind;
    std::vector<double> ms;
    while (total < plates) {
        plate_synth::SceneOptions o;
        o.plates = frames % 4 == 3 ? 2 : 1;
        auto scene = gen.scene(o);
        cv::Mat grey;
        cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
        const auto t0 = std::chrono::steady_clock::now();
        auto res = reader.read(grey, {});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ++frames;
        for (auto& p : scene.plates) {
            ++total;
            bool f = false, ok = false;
            for (auto& r : res)
                if ((r.box & p.box).area() > 0) {
                    f = true;
                    ok = ok || (r.read.text == p.spec.text && r.read.iso == p.spec.iso);
                }
            found += f;
            exact += ok;
            const std::string kind = p.spec.iso + (p.spec.layout == plate_synth::Layout::TwoLine ? " two-line" : " one-line") +
                                     (p.spec.brightText ? " light-on-dark" : "");
            byKind[kind].first += ok;
            byKind[kind].second += 1;
            if (!ok && verbose) {
                std::printf("missed %s:", p.spec.text.c_str());
                for (auto& r : res) std::printf(" [%s %.2f]", r.read.text.c_str(), r.read.confidence);
                std::printf("\n");
            }
        }
        for (auto& r : res) {
            if (r.read.confidence < 0.8f) continue;
            bool right = false;
            for (auto& p : scene.plates) right = right || r.read.text == p.spec.text;
            wrongSure += !right;
            if (!right && verbose) std::printf("wrong and sure: %s %.2f\n", r.read.text.c_str(), r.read.confidence);
        }
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
    std::printf("plates %d in %d frames of 1024x576 (seed %u)\n", total, frames, seed);
    std::printf("exact text      %6.2f %%\n", 100.0 * exact / total);
    std::printf("plate found     %6.2f %%\n", 100.0 * found / total);
    std::printf("wrong, conf>=0.8 %5.2f %% (%d readings)\n", 100.0 * wrongSure / total, wrongSure);
    std::printf("ms per frame    median %.1f, 95th percentile %.1f\n", pct(0.5), pct(0.95));
    for (auto& [k, v] : byKind) std::printf("  %-24s %3d / %3d\n", k.c_str(), v.first, v.second);
    // Machine-readable lines for bench/run.
    const double exactPct = 100.0 * exact / total, foundPct = 100.0 * found / total, wrongPct = 100.0 * wrongSure / total;
    std::printf("RESULT name=plate_read_exact_text value=%.2f unit=%% reference=- target=>=97 pass=%s note=%d plates, seed %u\n",
                exactPct, exactPct >= 97 ? "yes" : "no", total, seed);
    std::printf("RESULT name=plate_read_plate_found value=%.2f unit=%% reference=- target=- pass=- note=%d plates\n", foundPct, total);
    std::printf("RESULT name=plate_read_wrong_and_sure value=%.2f unit=%% reference=- target=<1 pass=%s note=readings with confidence >= 0.8 whose text is no plate of the frame\n",
                wrongPct, wrongPct < 1 ? "yes" : "no");
    std::printf("RESULT name=plate_read_median_ms value=%.1f unit=ms reference=- target=<=45 pass=%s note=per 1024x576 frame, one thread; 95th percentile %.1f ms\n",
                pct(0.5), pct(0.5) <= 45 ? "yes" : "no", pct(0.95));
    return 0;
}
