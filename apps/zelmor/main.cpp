// zelmor: the command-line client of the core library.
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"

// Reaches the list through ZelmorCommands() rather than a global, so a call made during static
// initialisation still finds a constructed vector. The cast is sound because the vector itself is
// not const. Duplicate names are accepted, but main() runs the first match. The constant true lets
// a registration serve as a variable's initialiser.
bool RegisterZelmorCommand(const ZelmorCommand& cmd) {
    const_cast<std::vector<ZelmorCommand>&>(ZelmorCommands()).push_back(cmd);
    return true;
}

const std::vector<ZelmorCommand>& ZelmorCommands() {
    static std::vector<ZelmorCommand> commands;
    return commands;
}

namespace {

void PrintHelp(FILE* out) {
    std::fprintf(out,
                 "zelmor %s: video, recording and licence-plate recognition core\n\n"
                 "Usage: zelmor COMMAND [ARGS...]\n\n"
                 "Every event of the library goes to standard output as one JSON line:\n"
                 "  {\"event\": \"CAMERA_CONNECTED\", \"code\": 1, \"value1\": 0, \"value2\": 1, \"data1\": null, "
                 "\"data2\": null}\n"
                 "Log and progress text go to standard error.\n\nCommands:\n",
                 ZELMOR_VERSION);
    // The second row prints an empty name padded to the same 12 columns, so the summary sits under
    // the usage, two spaces further in.
    for (const auto& c : ZelmorCommands()) std::fprintf(out, "  %-12s %s\n  %-12s   %s\n", c.name, c.usage, "", c.summary);
    std::fprintf(out,
                 "\nOptions:\n  --help       this text\n  --version    the version\n"
                 "\nEnvironment:\n  ZELMOR_BASE_DIR   folder of the daily log (logs/dd_MM_yyyy/live_view_log.txt) and "
                 "snapshots\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintHelp(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        PrintHelp(stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "version") {
        std::printf("zelmor %s\n", ZELMOR_VERSION);
        return 0;
    }
    // The built-in names were tested above, so they win over a registered command. The command
    // receives its own name as argv[0]: "zelmor x a" calls run with 2 arguments, "x" and "a".
    for (const auto& c : ZelmorCommands())
        if (cmd == c.name) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "zelmor: unknown command '%s' (see zelmor --help)\n", cmd.c_str());
    return 2;
}
