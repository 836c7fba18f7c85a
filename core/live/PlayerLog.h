// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The log helpers of the live folder: booleans in the client's text form, progress lines, and a
// player's own log entry.
#pragma once

#include <string>

#include "base/Console.h"

namespace live {
// Booleans as log entries write them.
inline const char* TF(bool b) { return b ? "True" : "False"; }
// One progress line ("start play camera - ...").
inline void Out(const std::string& line) { console::ConsoleLine(line); }
}  // namespace live

// Inside a Player member: one log entry "<camera name>: msg" naming the player and this line.
#define PLOG(msg) writeLog((msg), "Player", __LINE__)
