// zelmor sample: writes a generated video: a gate camera's vehicles with their plates, or a street
// of persons and vehicles for object detection, or persons whose faces pass a face rectangle.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "Options.h"
#include "SampleScene.h"
#include "SampleSceneFaces.h"
#include "SampleSceneParking.h"
#include "SampleSceneStreet.h"

namespace {

const char* kUsage =
    "usage: zelmor sample OUT.mp4 [--scene gate|street|faces|parking] [--face-image FILE] [--country vn|ph|jp] [--vehicles N] [--objects N] "
    "[--slots N] [--seed N] [--size WxH] [--fps N] [--no-audio] [--tail S]\n"
    "  gate: --tail seconds of empty road after the last vehicle (default 1.5)\n"
    "  street: --objects persons and vehicles (default 12); a 16:9 size whose width is a multiple of 32, at least 640\n"
    "  faces: --vehicles persons walking across a face rectangle (default 2), each with the face of --face-image\n"
    "         (default the OpenCV sample photo) about 80 pixels wide at 1280; writes OUT.mp4.areas.json too\n";

// Collects the options, checks them together once all are known, then lets the chosen scene's
// writer make the video and prints its manifest on standard output. Returns 2 for bad arguments, 1
// when no manifest came out and 0 otherwise.
int RunSample(int argc, char** argv) {
    SampleOptions opt;
    std::string out, facePhoto;
    // Tells a given --vehicles from the default, because the faces scene has a default of its own.
    bool vehiclesGiven = false;
    int slots = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Gives null when the option is the last argument. The && in the chain then fails, and the
        // option ends up in the last branch, named as a bad argument: a trailing --seed is
        // reported as "bad argument --seed".
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        std::string err;
        double n = 0;
        // Each number strictly, within its range: a bad one is named and the command exits 2.
        auto number = [&](double lo, double hi) {
            // Works on v, the value next() has just taken, and leaves the result in n, so it may
            // be called only after next() in the same pass and n read only when it returns true.
            if (ParseNumber(a, v, lo, hi, true, n, err)) return true;
            std::fprintf(stderr, "zelmor sample: %s\n", err.c_str());
            return false;
        };
        if (a == "--scene" && (v = next())) opt.scene = v;
        else if (a == "--country" && (v = next())) opt.country = v;
        else if (a == "--vehicles" && (v = next())) {
            if (!number(0, 100)) return 2;
            opt.vehicles = static_cast<int>(n);
            vehiclesGiven = true;
        } else if (a == "--objects" && (v = next())) {
            if (!number(0, 100)) return 2;
            opt.objects = static_cast<int>(n);
        } else if (a == "--slots" && (v = next())) {
            if (!number(1, kParkingMaxSlots)) return 2;
            slots = static_cast<int>(n);
        } else if (a == "--seed" && (v = next())) {
            // The upper limit is 2^32 - 1, the largest value a 32-bit unsigned holds; a double
            // represents it exactly, so the cast below loses nothing.
            if (!number(0, 4294967295.0)) return 2;
            opt.seed = static_cast<unsigned>(n);
        } else if (a == "--size" && (v = next())) {
            const std::string t = v;
            const size_t x = t.find('x');
            double w = 0, h = 0;
            // Split at the first x: "1280x720" has it at position 4 and gives "1280" and "720".
            // Both halves must parse, and a failure of either gets the one message below instead
            // of the text in err.
            if (x == std::string::npos || !ParseNumber(a, t.substr(0, x), 320, 3840, true, w, err) ||
                !ParseNumber(a, t.substr(x + 1), 240, 2160, true, h, err)) {
                std::fprintf(stderr, "zelmor sample: --size needs WxH, 320x240 to 3840x2160, not '%s'\n", v);
                return 2;
            }
            opt.width = static_cast<int>(w);
            opt.height = static_cast<int>(h);
        } else if (a == "--fps" && (v = next())) {
            if (!number(1, 60)) return 2;
            opt.fps = static_cast<int>(n);
        } else if (a == "--no-audio") opt.audio = false;
        else if (a == "--tail" && (v = next())) {
            if (!number(0, 60)) return 2;
            opt.tailSeconds = n;
        }
        else if (a == "--face-image" && (v = next())) facePhoto = v;
        else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
        else {
            std::fprintf(stderr, "zelmor sample: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    bool street = opt.scene == "street";
    const bool faces = opt.scene == "faces";
    const bool parking = opt.scene == "parking";
    // Done after the loop because --scene and --vehicles may come in either order.
    if (faces && !vehiclesGiven) opt.vehicles = 2;
    // Rules that join several options can be tested only here. Parking does not take the country
    // jp, and street and parking need a size that StreetSizeSupported accepts, so a --size that
    // passed its own range can still be refused.
    if (out.empty() || (opt.scene != "gate" && !street && !faces && !parking) || (parking && opt.country == "jp") || (opt.country != "vn" && opt.country != "ph" && opt.country != "jp") ||
        opt.vehicles < 0 || opt.vehicles > 100 || opt.objects < 0 || opt.objects > 100 || opt.width < 320 ||
        opt.height < 240 || opt.tailSeconds > 60 || opt.width > 3840 || opt.height > 2160 || opt.fps < 1 || opt.fps > 60 ||
        ((street || parking) && !StreetSizeSupported(opt.width, opt.height))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // An empty manifest is the sign of failure for all four scenes: each branch fills it only when
    // its writer reports ok, and copies the error text either way.
    std::string manifest, error;
    if (faces) {
        // Progress goes to standard error, here and in the other branches, which keeps the
        // manifest alone on standard output.
        std::fprintf(stderr, "zelmor sample: writing %s (faces, %d persons)\n", out.c_str(), opt.vehicles);
        FaceSceneResult r = WriteFaceVideo(out, opt, facePhoto);
        if (r.ok) manifest = FaceManifestJson(r, opt);
        error = r.error;
    } else if (parking) {
        std::fprintf(stderr, "zelmor sample: writing %s (parking, %d slots)\n", out.c_str(), slots);
        // The slot count is not part of opt, so the writer and the manifest must both be handed
        // the same number.
        ParkingSceneResult r = WriteParkingVideo(out, opt, slots);
        if (r.ok) manifest = ParkingManifestJson(r, opt, slots);
        error = r.error;
    } else if (street) {
        std::fprintf(stderr, "zelmor sample: writing %s (street, %d objects)\n", out.c_str(), opt.objects);
        StreetResult r = WriteStreetVideo(out, opt);
        if (r.ok) manifest = StreetManifestJson(r, opt);
        error = r.error;
    } else {
        std::fprintf(stderr, "zelmor sample: writing %s (%d vehicles)\n", out.c_str(), opt.vehicles);
        // Only gate can reach this branch, since the check above has turned away other scene
        // names. A new scene needs a place in both.
        SampleResult r = WriteSampleVideo(out, opt);
        if (r.ok) manifest = SampleManifestJson(r, opt);
        error = r.error;
    }
    if (manifest.empty()) {
        std::fprintf(stderr, "zelmor sample: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", manifest.c_str());
    return 0;
}

}  // namespace

// RunSample is local to its source file, so this entry is what makes the command reachable.
ZELMOR_COMMAND(sample, "sample",
               "OUT.mp4 [--scene gate|street|faces|parking] [--face-image FILE] [--country vn|ph|jp] [--vehicles N] [--objects N] [--slots N] [--seed N] [--size WxH] [--no-audio]",
               "write a generated video, a gate camera's vehicles and plates, a street's persons and vehicles or a parking lot (and OUT.mp4.json)",
               RunSample);
