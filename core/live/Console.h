// The live players' progress lines ("start play camera - ...", "Connect camera ... ok"): standard
// output unless a client points them elsewhere.
#pragma once

#include <cstdio>
#include <string>

namespace live {
// nullptr goes back to standard output.
void SetConsoleStream(FILE* stream);
void ConsoleLine(const std::string& line);
}  // namespace live
