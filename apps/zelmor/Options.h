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

// Installs the callback that prints every event as a JSON line.
void InstallJsonCallback();
