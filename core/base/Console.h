// Floor 2, base/ (includes platform).
// Progress lines of the players and plate reading ("start play camera - ...", "Connect camera ... ok"): standard
// error unless a client points them elsewhere (standard output stays the host program's own).
#pragma once

#include <cstdio>
#include <string>

namespace console {
// nullptr goes back to standard error.
void SetConsoleStream(FILE* stream);
void ConsoleLine(const std::string& line);
}  // namespace console
