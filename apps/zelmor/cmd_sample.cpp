// zelmor sample: writes a generated gate-camera video with vehicles and their plates.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "SampleScene.h"

namespace {

int RunSample(int argc, char** argv) {
    SampleOptions opt;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--country" && (v = next())) opt.country = v;
        else if (a == "--vehicles" && (v = next())) opt.vehicles = std::atoi(v);
        else if (a == "--seed" && (v = next())) opt.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (a == "--size" && (v = next())) std::sscanf(v, "%dx%d", &opt.width, &opt.height);
        else if (a == "--fps" && (v = next())) opt.fps = std::atoi(v);
        else if (a == "--no-audio") opt.audio = false;
        else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
        else {
            std::fprintf(stderr, "zelmor sample: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (out.empty() || (opt.country != "vn" && opt.country != "ph") || opt.vehicles < 0 || opt.vehicles > 100 ||
        opt.width < 320 || opt.height < 240 || opt.width > 3840 || opt.height > 2160 || opt.fps < 1 || opt.fps > 60) {
        std::fprintf(stderr, "usage: zelmor sample OUT.mp4 [--country vn|ph] [--vehicles N] [--seed N] [--size WxH] [--fps N] [--no-audio]\n");
        return 2;
    }
    std::fprintf(stderr, "zelmor sample: writing %s (%d vehicles)\n", out.c_str(), opt.vehicles);
    SampleResult r = WriteSampleVideo(out, opt);
    if (!r.ok) {
        std::fprintf(stderr, "zelmor sample: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("%s\n", SampleManifestJson(r, opt).c_str());
    return 0;
}

}  // namespace

ZELMOR_COMMAND(sample, "sample", "OUT.mp4 [--country vn|ph] [--vehicles N] [--seed N] [--size WxH] [--no-audio]",
               "write a generated gate-camera video with vehicles and plates (and OUT.mp4.json)", RunSample);
