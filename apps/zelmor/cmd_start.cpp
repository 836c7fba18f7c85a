// zelmor start: starts the library, says where it logs, and shuts it down again.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "client/CameraWrapper.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// Arguments come first and a bad one ends the command with 2 before the library is touched; after
// that the start-up flag decides between 0 and 1, and a start with failures still reports its log
// and shuts down.
int RunStart(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "zelmor start: %s\n", err.c_str());
        return 2;
    }
    bool lpr = false, imageProcessing = false;
    // ApplyGlobalOptions has already taken its own options out of args, so a word left here that
    // is not one of the two switches is refused.
    for (const auto& a : args) {
        if (a == "--lpr") lpr = true;
        else if (a == "--image-processing") imageProcessing = true;
        else {
            std::fprintf(stderr, "zelmor start: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    InstallJsonCallback();
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(lpr, imageProcessing);
    bool ok = GlobalVedi::VediFunctions::IsInitLibSuccessful.load();
    ZLOG(std::string("zelmor start: library started ") + (ok ? "successfully" : "with failures"));
    // The log path is fetched before Exit and kept as a copy; an empty one means no log file could
    // be opened.
    const std::string log = GlobalVedi::VediFunctions::CurrentLogPath();
    std::fprintf(stderr, "zelmor: library %s; log: %s\n", ok ? "started" : "started with failures (see the log)",
                 log.empty() ? ("none (it cannot be written under " + platform::BaseFolder() + ")").c_str() : log.c_str());
    Zelmor_ALPR_Core::CSharpWrapper::Exit();
    return ok ? 0 : 1;
}

}  // namespace

ZELMOR_COMMAND(start, "start", "[--lpr] [--image-processing] [global options]",
               "start the library, print where it logs, and stop", RunStart);
