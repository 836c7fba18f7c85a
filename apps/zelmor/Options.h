// Flags shared by the zelmor commands: process-wide options of the library and the callback.
#pragma once

#include <string>
#include <vector>

// Flags every command accepts (--base, --vietnam, --philippines, --japan, --csf, --log-level,
// --allow-self-signed, --debug-camera IDS, --view-width, --view-height).
const char* GlobalOptionsUsage();

// Takes the global flags out of args, sets the library's options from them, and answers the rest.
// Unknown flags stay in the rest; a bad value gives false with err set.
bool ApplyGlobalOptions(std::vector<std::string>& args, std::string& err);

// The one reading of a number given on the command line. The whole text must be a finite decimal
// number (digits, an optional sign, point and exponent: no nan, inf, hex or trailing text) within
// [min, max], and a whole number when `whole` is set. Otherwise false, with err saying which flag
// wants what; the caller prints it and exits 2.
bool ParseNumber(const std::string& flag, const std::string& text, double min, double max, bool whole, double& out,
                 std::string& err);
// The same for a comma-separated list of numbers, each within [min, max].
bool ParseNumberList(const std::string& flag, const std::string& text, double min, double max, bool whole,
                     std::vector<double>& out, std::string& err);

// Installs the callback that prints every event as a JSON line.
void InstallJsonCallback();
