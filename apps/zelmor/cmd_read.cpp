// zelmor read IMAGE...: reads the plates of still images through the client's recognition call and
// prints one JSON line per image.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Commands.h"
#include "EventJson.h"
#include "Options.h"
#include "client/CameraWrapper.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"

namespace {

int RunRead(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "zelmor read: %s\n", err.c_str());
        return 2;
    }
    if (args.empty()) {
        std::fprintf(stderr, "zelmor read: no image given\n");
        return 2;
    }
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    if (!GlobalVedi::VediFunctions::IsInitLibSuccessful.load())
        std::fprintf(stderr, "zelmor read: the plate engine did not start (see the log: %s)\n",
                     GlobalVedi::VediFunctions::CurrentLogPath().c_str());
    int failures = 0;
    for (const auto& file : args) {
        std::ifstream in(file, std::ios::binary);
        std::string line = "{\"file\":" + JsonString(file);
        if (!in) {
            ++failures;
            std::printf("%s,\"error\":\"cannot open\"}\n", line.c_str());
            continue;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto t0 = std::chrono::steady_clock::now();
        auto plates = Zelmor_ALPR_Core::CSharpWrapper::Recognition(&bytes);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        char num[64];
        std::snprintf(num, sizeof num, ",\"ms\":%.1f,\"plates\":[", ms);
        line += num;
        bool first = true;
        if (plates)
            for (const auto& p : *plates) {
                char box[160];
                std::snprintf(box, sizeof box, ",\"confidence\":%.3f,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", p.confidence,
                              p.x, p.y, p.width, p.height);
                line += (first ? "" : ",") + std::string("{\"text\":") + JsonString(p.licensePlateNumber) +
                        ",\"country\":" + JsonString(p.countryCode) + box;
                first = false;
            }
        std::printf("%s]}\n", line.c_str());
        std::fflush(stdout);
    }
    Zelmor_ALPR_Core::CSharpWrapper::Exit();
    return failures ? 1 : 0;
}

}  // namespace

ZELMOR_COMMAND(read, "read", "IMAGE... [global options]",
               "read the plates of still images, one JSON line per image", RunRead);
