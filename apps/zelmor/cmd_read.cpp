// zelmor read IMAGE...: reads the plates of still images through the client's recognition call and
// prints one JSON line per image.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "StillImage.h"
#include "client/CameraWrapper.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"

namespace {

// Options are parsed in full before the engine starts, so a call that returns 2 has printed no
// JSON and needs no Exit. After that the result is 1 when at least one image could not be used,
// else 0. An image without plates does not count as a failure.
int RunRead(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "zelmor read: %s\n", err.c_str());
        return 2;
    }
    StillImageLimits limits;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        // As the last argument, --max-bytes has no value to take and falls through to the unknown
        // option branch.
        if (args[i] == "--max-bytes" && i + 1 < args.size()) {
            double n = 0;
            ++i;
            if (!ParseNumber("--max-bytes", args[i], 1, 1e12, true, n, err)) {
                std::fprintf(stderr, "zelmor read: %s\n", err.c_str());
                return 2;
            }
            limits.maxBytes = static_cast<int64_t>(n);
        } else if (args[i] == "--") {
            // What follows -- is taken as file names unchecked, which is the way to pass a name
            // that begins with a dash.
            files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            // The length test lets a lone "-" through as a file name.
            break;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            std::fprintf(stderr, "zelmor read: unknown option %s\n", args[i].c_str());
            return 2;
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "zelmor read: no image given\n");
        return 2;
    }
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    // A failed start is only reported: the loop below still runs and prints a line for each file.
    if (!GlobalVedi::VediFunctions::IsInitLibSuccessful.load())
        std::fprintf(stderr, "zelmor read: the plate engine did not start (see the log: %s)\n",
                     GlobalVedi::VediFunctions::CurrentLogPath().c_str());
    int failures = 0;
    for (const auto& file : files) {
        // The object is left open here. The error branch or the plates branch below adds the rest
        // and the closing brace.
        std::string line = "{\"file\":" + JsonString(file);
        std::vector<uint8_t> bytes;
        std::string why;
        // The check runs only on bytes that were read. The test below looks at why alone, so an
        // empty why is what lets the image go on to recognition.
        if (ReadImageFile(file, limits, bytes, why)) why = CheckImageBytes(bytes, limits);
        if (!why.empty()) {
            // The other images of the call are still read.
            ++failures;
            std::fprintf(stderr, "zelmor read: %s: %s\n", file.c_str(), why.c_str());
            std::printf("%s,\"error\":%s}\n", line.c_str(), JsonString(why).c_str());
            std::fflush(stdout);
            continue;
        }
        // Only the recognition call is timed, not reading or checking the file. The steady clock
        // keeps ms right when the system time is changed.
        const auto t0 = std::chrono::steady_clock::now();
        auto plates = Zelmor_ALPR_Core::CSharpWrapper::Recognition(&bytes);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        char num[64];
        std::snprintf(num, sizeof num, ",\"ms\":%.1f,\"plates\":[", ms);
        line += num;
        bool first = true;
        // A null result prints the same empty plates array as a result with no plates.
        if (plates)
            for (const auto& p : *plates) {
                char box[160];
                std::snprintf(box, sizeof box, ",\"confidence\":%.3f,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", p.confidence,
                              p.x, p.y, p.width, p.height);
                // box brings the closing brace of the plate's object, and the comma comes before
                // each plate but the first, so two plates give {...},{...} with none left over.
                line += (first ? "" : ",") + std::string("{\"text\":") + JsonString(p.licensePlateNumber) +
                        ",\"country\":" + JsonString(p.countryCode) + box;
                first = false;
            }
        std::printf("%s]}\n", line.c_str());
        // Flushed per image, so a program reading through a pipe gets each result as soon as it is
        // ready.
        std::fflush(stdout);
    }
    Zelmor_ALPR_Core::CSharpWrapper::Exit();
    return failures ? 1 : 0;
}

}  // namespace

ZELMOR_COMMAND(read, "read", "IMAGE... [--max-bytes N] [global options]",
               "read the plates of still images, one JSON line per image", RunRead);
