// The command table of the zelmor tool. Each command's source file registers itself.
#pragma once

#include <string>
#include <vector>

struct ZelmorCommand {
    const char* name;
    const char* usage;    // one line: arguments and flags
    const char* summary;  // one line: what it does
    int (*run)(int argc, char** argv);  // argv[0] is the command name
};

bool RegisterZelmorCommand(const ZelmorCommand& cmd);
const std::vector<ZelmorCommand>& ZelmorCommands();

#define ZELMOR_COMMAND(id, name, usage, summary, fn) \
    static const bool zelmor_command_registered_##id = RegisterZelmorCommand({name, usage, summary, fn})
