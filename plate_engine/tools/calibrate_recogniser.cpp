// Measures the value ranges that the 8-bit recogniser is quantized over: runs the probe model
// (quantize_recogniser.py probe) on the line crops the plate reader makes of generated scenes and
// of any photographs given, and prints a JSON object of tensor name -> [min, max].
//
//   calibrate_recogniser PROBE.onnx [--plates N] [--seed S] [--photos DIR] > recogniser_ranges.json
//
// To renew plate_engine/tools/recogniser_ranges.json after the recogniser or the crops change:
//   python3 plate_engine/tools/quantize_recogniser.py probe build/bin/models/ch_PP-OCRv4_rec_infer.fused.onnx /tmp/probe.onnx
//   build/bin/calibrate_recogniser /tmp/probe.onnx --photos /usr/share/doc/opencv-doc/examples/data \
//       > plate_engine/tools/recogniser_ranges.json
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PlateReader.h"
#include "PlateSynth.h"

namespace fs = std::filesystem;

// Collects all crops first, then opens the model and runs them one by one. Only the JSON goes to
// stdout, which is meant to be redirected into a file; messages go to stderr. Returns 2 for bad
// arguments and 1 when the model part throws.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROBE.onnx [--plates N] [--seed S] [--photos DIR]\n", argv[0]);
        return 2;
    }
    int plates = 150;
    uint32_t seed = 1;
    std::string photos;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // atoi gives 0 for text that is not a number, which becomes 1 here. An option without its
        // value falls through to the unknown argument error.
        if (a == "--plates" && i + 1 < argc) plates = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--photos" && i + 1 < argc) photos = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // The crops: generated scenes as the benchmark makes them, then the photographs.
    std::vector<cv::Mat> crops;
    plate_synth::Generator gen(seed);
    // Counts plates, not scenes. Every fourth scene has two, so four scenes give five plates and
    // the default 150 takes 120 scenes. The total can pass N by one.
    for (int n = 0, frame = 0; n < plates; ++frame) {
        plate_synth::SceneOptions o;
        o.plates = frame % 4 == 3 ? 2 : 1;
        auto scene = gen.scene(o);
        n += static_cast<int>(scene.plates.size());
        cv::Mat grey;
        cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
        for (auto& c : plate_engine::PlateReader::lineCrops(grey)) crops.push_back(c);
    }
    if (!photos.empty() && fs::is_directory(photos)) {
        std::vector<fs::path> files;
        // The comparison is exact, so files ending in .JPG or .jpeg are left out.
        for (auto& e : fs::directory_iterator(photos))
            if (e.path().extension() == ".jpg" || e.path().extension() == ".png") files.push_back(e.path());
        // Directory order is unspecified; sorting gives the same order of crops on each run.
        std::sort(files.begin(), files.end());
        for (auto& f : files) {
            cv::Mat grey = cv::imread(f.string(), cv::IMREAD_GRAYSCALE);
            // imread returns an empty picture for a file it cannot decode, and such files are
            // skipped.
            if (grey.empty()) continue;
            for (auto& c : plate_engine::PlateReader::lineCrops(grey)) crops.push_back(c);
        }
    }

    try {
        Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "calibrate_recogniser");
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(4);
        Ort::Session session(env, argv[1], opts);
        Ort::AllocatorWithDefaultOptions alloc;
        const std::string input = session.GetInputNameAllocated(0, alloc).get();
        std::vector<std::string> names;
        // The returned name is freed at the end of the statement, so it is copied into a string.
        // outs points into these strings, so names must not change once outs is filled.
        for (size_t i = 0; i < session.GetOutputCount(); ++i) names.push_back(session.GetOutputNameAllocated(i, alloc).get());
        std::vector<const char*> outs;
        for (auto& n : names) outs.push_back(n.c_str());
        // Ordered by name, so the printed JSON keeps a stable order between runs.
        std::map<std::string, std::pair<float, float>> range;
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        for (const cv::Mat& c : crops) {
            std::vector<float> x = plate_engine::RecogniserInput(c);
            if (x.empty()) continue;
            const int64_t shape[4] = {1, 3, 48, c.cols};
            // The tensor uses x's memory without copying it, so x has to outlive the Run call. The
            // shape must match its length: a crop 320 wide needs 3 * 48 * 320 = 46080 floats.
            Ort::Value v = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape, 4);
            const char* ins[] = {input.c_str()};
            // Results come back in the order of outs, which is why r[k] belongs to names[k].
            auto r = session.Run(Ort::RunOptions{nullptr}, ins, &v, 1, outs.data(), outs.size());
            for (size_t k = 0; k < names.size(); ++k) {
                const size_t count = r[k].GetTensorTypeAndShapeInfo().GetElementCount();
                const float* p = r[k].GetTensorData<float>();
                // A new entry starts inverted, so the first value sets both ends; later crops find
                // the existing entry and widen it.
                auto& q = range.try_emplace(names[k], 1e30f, -1e30f).first->second;
                // A NaN compares false both ways and leaves the range as it was.
                for (size_t i = 0; i < count; ++i) q.first = std::min(q.first, p[i]), q.second = std::max(q.second, p[i]);
            }
        }
        // Printed after all crops have run, so a failing run leaves no partial JSON.
        std::printf("{\n");
        bool first = true;
        for (auto& [name, q] : range) {
            // The separator goes before each entry except the first, which avoids a trailing comma
            // that JSON does not allow.
            std::printf("%s  \"%s\": [%.6g, %.6g]", first ? "" : ",\n", name.c_str(), q.first, q.second);
            first = false;
        }
        std::printf("\n}\n");
        // The crop count includes those skipped above for an empty input.
        std::fprintf(stderr, "calibrate_recogniser: %zu crops, %zu tensors\n", crops.size(), range.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calibrate_recogniser: %s\n", e.what());
        return 1;
    }
    return 0;
}
