/*
 * Handles the command line flags that the commands share, and reads numbers given as text.
 * ApplyGlobalOptions goes through the arguments once, stores what it recognises in process-wide
 * GlobalProvider fields or the platform layer, and hands back the rest in order. Numeric flags go
 * through ParseNumber, or ParseNumberList for comma-separated ids, so they get the same checks and
 * wording of errors. InstallJsonCallback connects the library's events to the JSON printer.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EventJson.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

const char* GlobalOptionsUsage() {
    return "[--base DIR] [--vietnam|--philippines|--japan] [--csf X] [--log-level N] [--allow-self-signed]"
           " [--view-width N --view-height N] [--debug-camera IDS] [--debug-simple]";
}

bool ParseNumber(const std::string& flag, const std::string& text, double min, double max, bool whole, double& out,
                 std::string& err) {
    char range[96];
    std::snprintf(range, sizeof range, " from %.15g to %.15g", min, max);
    auto fail = [&] {
        err = flag + " needs " + (whole ? "a whole number" : "a number") + range + ", not '" + text + "'";
        return false;
    };
    // strtod alone would take leading blanks, hex, nan and inf.
    if (text.empty() || text.size() > 64 || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return fail();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The character filter still lets "1-2" or "e5" through; comparing end with the end of the
    // text catches those. ERANGE catches values such as 1e999. errno has to be cleared first,
    // since strtod does not reset it on success.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return fail();
    if (v < min || v > max || (whole && std::floor(v) != v)) return fail();
    // Written only after every check, so the caller's value is untouched on failure.
    out = v;
    return true;
}

bool ParseNumberList(const std::string& flag, const std::string& text, double min, double max, bool whole,
                     std::vector<double>& out, std::string& err) {
    out.clear();
    size_t start = 0;
    while (true) {
        // For "3,12" the first piece is "3", start moves to 2, and the last piece is "12". An
        // empty piece is an error, so "", "3,,4" and "3," are all refused.
        const size_t comma = text.find(',', start);
        double v = 0;
        if (!ParseNumber(flag, text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), min,
                         max, whole, v, err))
            return false;
        out.push_back(v);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// On failure args stays as it was, but options set by flags before the bad one keep their new
// values.
bool ApplyGlobalOptions(std::vector<std::string>& args, std::string& err) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like, so "--base --japan" names a folder
        // "--japan". Advancing i keeps the loop from reading the value as a flag; a still refers
        // to the flag itself, for error texts.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        double n = 0;
        if (a == "--base") {
            if (!value(v)) return false;
            if (!platform::MakeDirectories(v)) {
                err = "cannot create base folder " + v;
                return false;
            }
            platform::SetBaseFolder(v);
        } else if (a == "--vietnam") {
            GlobalProvider::IsVietnamCountryCode = true;
        } else if (a == "--philippines") {
            GlobalProvider::IsPhilipinCountryCode = true;
        } else if (a == "--japan") {
            GlobalProvider::IsJapaneseCountryCode = true;
        } else if (a == "--allow-self-signed") {
            GlobalProvider::AllowSelfSignedCertificates = true;
        } else if (a == "--csf") {
            if (!value(v) || !ParseNumber(a, v, 0, 1000, false, n, err)) return false;
            GlobalProvider::CSF = static_cast<float>(n);
        } else if (a == "--log-level" || a == "--view-width" || a == "--view-height") {
            // 32767 is the largest int16_t, so the narrowing cast of the log level below cannot
            // overflow.
            if (!value(v) || !ParseNumber(a, v, 0, a == "--log-level" ? 32767 : 100000, true, n, err)) return false;
            if (a == "--log-level") GlobalProvider::LogLevel = static_cast<int16_t>(n);
            else if (a == "--view-width") GlobalProvider::CameraViewWidth = static_cast<int32_t>(n);
            else GlobalProvider::CameraViewHeight = static_cast<int32_t>(n);
        } else if (a == "--debug-camera") {
            std::vector<double> ids;
            if (!value(v) || !ParseNumberList(a, v, 0, 99, true, ids, err)) return false;
            GlobalProvider::DebugCamera = true;
            // Every id ends up between two commas, the first and last included: "3,12" is stored
            // as ",3,12,".
            std::string list = ",";
            for (double id : ids) list += std::to_string(static_cast<int>(id)) + ",";
            GlobalProvider::DebugCameraIds = list;
        } else if (a == "--debug-simple") {
            // The plate reader's detection events, without windows.
            GlobalProvider::DebugCamera = true;
            // Shares its field with --debug-camera, so when both flags are given the later one
            // decides.
            GlobalProvider::DebugCameraIds = "s";
        } else {
            rest.push_back(a);
        }
    }
    // Replaced only after the loop, because a and the index refer to the old list until then.
    args = std::move(rest);
    return true;
}

void InstallJsonCallback() { SetCSWrapperFuntion(&PrintEventJson); }
