// Laying the advanced plate detector into the base folder, as the client's download does: the
// module builds with their runtime, the marker files and the model under both of its names.
#pragma once

#include <string>

struct AdvancedInstallOptions {
    bool gpu = false;   // the GPU build too, with its marker
    std::string model;  // the network to install (empty: the packaged text detector)
};

// The folder the modules were built or installed into (empty when there is none).
std::string AdvancedModulesFolder();
// Lays everything under base; false with error saying what failed.
bool InstallAdvanced(const std::string& base, const AdvancedInstallOptions& o, std::string& error);
