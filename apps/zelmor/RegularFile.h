// Reading a file named on the command line: regular files only, within a size bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a regular file of at most maxBytes (never a folder, a device or a pipe, and never waits on
// one). On failure, false with error set to a short reason: "cannot open", "not a regular file",
// "file too large" or "cannot read".
bool ReadRegularFile(const std::string& path, int64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error);
