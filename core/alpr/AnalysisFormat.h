// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// How the analysis writes numbers and flags into its log entries.
#pragma once

#include <cstdio>
#include <string>

namespace analysis_format {

// A single-precision value with up to 7 significant digits ("0.95", "91.66667", "1E-05").
inline std::string Single(float v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(v));
    return buf;
}

inline const char* Bool(bool b) { return b ? "True" : "False"; }

}  // namespace analysis_format
