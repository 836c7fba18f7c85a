// Reads a fixed generated set of plates in 1024 x 576 street-like scenes on one thread and prints
// the exact-text rate, the plate-found rate, the rate of wrong texts read with confidence 0.8 or
// more, and the time per frame. The reader runs as the engine runs it: one inference thread (the
// engine's default) and OpenCV as the reader itself sets it; the program sets nothing of its own.
//
// The reader prefers the 8-bit recogniser the build makes. Its ranges were measured on scenes of
// the same generator (calibrate_recogniser, seed 1), so the same scenes (the same seeds) are read
// in the same run with the fused float recogniser too, and both figures are given side by side.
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

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include "BenchCommon.h"
#include "PlateReader.h"
#include "PlateSynth.h"

namespace {

std::string OwnFolder() {
    std::error_code ec;
    auto p = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? "." : p.parent_path().string();
}

struct ReadScene {
    cv::Mat grey;
    std::vector<plate_synth::PlacedPlate> plates;
};

struct Figures {
    int total = 0, exact = 0, found = 0, wrongSure = 0;
    std::vector<double> ms;
    std::map<std::string, std::pair<int, int>> byKind;
    double pct(double q) const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
    }
};

Figures ReadScenes(const plate_engine::PlateReader& reader, const std::vector<ReadScene>& scenes, bool verbose) {
    Figures f;
    for (const ReadScene& scene : scenes) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = reader.read(scene.grey, {});
        f.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        for (auto& p : scene.plates) {
            ++f.total;
            bool fd = false, ok = false;
            for (auto& r : res)
                if ((r.box & p.box).area() > 0) {
                    fd = true;
                    ok = ok || (r.read.text == p.spec.text && r.read.iso == p.spec.iso);
                }
            f.found += fd;
            f.exact += ok;
            const std::string kind = p.spec.iso + (p.spec.layout == plate_synth::Layout::TwoLine ? " two-line" : " one-line") +
                                     (p.spec.brightText ? " light-on-dark" : "");
            f.byKind[kind].first += ok;
            f.byKind[kind].second += 1;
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
            f.wrongSure += !right;
            if (!right && verbose) std::printf("wrong and sure: %s %.2f\n", r.read.text.c_str(), r.read.confidence);
        }
    }
    return f;
}

// A folder holding the model files of models but the 8-bit recogniser, so that a reader loads the
// fused float one; empty when there is no fused recogniser.
std::string FusedOnlyFolder(const std::string& models) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(models) / "ch_PP-OCRv4_rec_infer.fused.onnx", ec)) return "";
    const fs::path dir = fs::temp_directory_path(ec) / ("plate_read_fused_" + std::to_string(::getpid()));
    fs::create_directories(dir, ec);
    for (const auto& e : fs::directory_iterator(models, ec)) {
        if (e.path().filename() == "ch_PP-OCRv4_rec_infer.int8.onnx") continue;
        fs::create_symlink(fs::absolute(e.path()), dir / e.path().filename(), ec);
    }
    return dir.string();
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
    plate_engine::PlateReader reader;
    std::string err;
    if (!reader.load(models, 1, err)) {
        std::fprintf(stderr, "plate_read: %s\n", err.c_str());
        return 1;
    }
    plate_synth::Generator gen(seed);
    std::vector<ReadScene> scenes;
    for (int total = 0; total < plates;) {
        plate_synth::SceneOptions o;
        o.plates = scenes.size() % 4 == 3 ? 2 : 1;
        auto scene = gen.scene(o);
        ReadScene s;
        cv::cvtColor(scene.image, s.grey, cv::COLOR_BGR2GRAY);
        s.plates = scene.plates;
        total += static_cast<int>(s.plates.size());
        scenes.push_back(std::move(s));
    }
    const Figures f = ReadScenes(reader, scenes, verbose);
    const std::string model = std::filesystem::path(reader.modelFile()).filename().string();

    // The fused float recogniser on the same scenes.
    Figures fused;
    bool haveFused = false;
    const std::string fusedDir = FusedOnlyFolder(models);
    if (!fusedDir.empty() && model != "ch_PP-OCRv4_rec_infer.fused.onnx") {
        plate_engine::PlateReader other;
        if (other.load(fusedDir, 1, err)) {
            fused = ReadScenes(other, scenes, false);
            haveFused = true;
        }
    }
    if (!fusedDir.empty()) std::filesystem::remove_all(fusedDir);

    const int total = f.total;
    std::printf("plates %d in %zu frames of 1024x576 (seed %u), recogniser %s\n", total, scenes.size(), seed, model.c_str());
    std::printf("exact text      %6.2f %%\n", 100.0 * f.exact / total);
    std::printf("plate found     %6.2f %%\n", 100.0 * f.found / total);
    std::printf("wrong, conf>=0.8 %5.2f %% (%d readings)\n", 100.0 * f.wrongSure / total, f.wrongSure);
    std::printf("ms per frame    median %.1f, 95th percentile %.1f\n", f.pct(0.5), f.pct(0.95));
    for (auto& [k, v] : f.byKind) std::printf("  %-24s %3d / %3d\n", k.c_str(), v.first, v.second);
    // Machine-readable lines for bench/run.
    const double exactPct = 100.0 * f.exact / total, foundPct = 100.0 * f.found / total, wrongPct = 100.0 * f.wrongSure / total;
    const std::string fusedExact = haveFused ? bench::Num(100.0 * fused.exact / fused.total) : "-";
    const std::string fusedMs = haveFused ? bench::Num(fused.pct(0.5), 1) : "-";
    const std::string against = haveFused ? "the fused float recogniser on the same scenes" : "-";
    const std::string ranges = "; recogniser " + model +
                               " (8-bit ranges measured on the same generator, seed 1; these scenes are seed " +
                               std::to_string(seed) + ")";
    bench::Print({"plate_read_exact_text", bench::Num(exactPct), "%", fusedExact, ">=97", exactPct >= 97 ? "yes" : "no",
                  std::to_string(total) + " plates, seed " + std::to_string(seed) + ranges, against});
    bench::Print({"plate_read_plate_found", bench::Num(foundPct), "%", haveFused ? bench::Num(100.0 * fused.found / fused.total) : "-",
                  "-", "-", std::to_string(total) + " plates", against});
    bench::Print({"plate_read_wrong_and_sure", bench::Num(wrongPct), "%",
                  haveFused ? bench::Num(100.0 * fused.wrongSure / fused.total) : "-", "<1", wrongPct < 1 ? "yes" : "no",
                  "readings with confidence >= 0.8 whose text is no plate of the frame", against});
    bench::Print({"plate_read_median_ms", bench::Num(f.pct(0.5), 1), "ms", fusedMs, "<=45", f.pct(0.5) <= 45 ? "yes" : "no",
                  "per 1024x576 frame, one inference thread, OpenCV as the reader sets it; 95th percentile " +
                      bench::Num(f.pct(0.95), 1) + " ms",
                  against});
    return 0;
}
