#include "Options.h"

#include <cstdlib>

#include "EventJson.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

const char* GlobalOptionsUsage() {
    return "[--base DIR] [--vietnam|--philippines|--japan] [--csf X] [--log-level N] [--allow-self-signed]"
           " [--view-width N --view-height N] [--debug-camera IDS] [--debug-simple]";
}

namespace {
bool ToInt(const std::string& s, long& out) {
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && end && *end == 0;
}
}  // namespace

bool ApplyGlobalOptions(std::vector<std::string>& args, std::string& err) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        long n = 0;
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
            if (!value(v)) return false;
            char* end = nullptr;
            float f = std::strtof(v.c_str(), &end);
            if (v.empty() || *end) {
                err = "--csf needs a number";
                return false;
            }
            GlobalProvider::CSF = f;
        } else if (a == "--log-level" || a == "--view-width" || a == "--view-height") {
            if (!value(v)) return false;
            if (!ToInt(v, n) || n < 0 || n > 100000) {
                err = a + " needs a whole number";
                return false;
            }
            if (a == "--log-level") GlobalProvider::LogLevel = static_cast<int16_t>(n);
            else if (a == "--view-width") GlobalProvider::CameraViewWidth = static_cast<int32_t>(n);
            else GlobalProvider::CameraViewHeight = static_cast<int32_t>(n);
        } else if (a == "--debug-camera") {
            if (!value(v)) return false;
            // "3,12" (or ",3,12,") opens the views of cameras 3 and 12.
            while (!v.empty() && v.front() == ',') v.erase(v.begin());
            while (!v.empty() && v.back() == ',') v.pop_back();
            GlobalProvider::DebugCamera = true;
            GlobalProvider::DebugCameraIds = "," + v + ",";
        } else if (a == "--debug-simple") {
            // The plate reader's detection events, without windows.
            GlobalProvider::DebugCamera = true;
            GlobalProvider::DebugCameraIds = "s";
        } else {
            rest.push_back(a);
        }
    }
    args = std::move(rest);
    return true;
}

void InstallJsonCallback() { SetCSWrapperFuntion(&PrintEventJson); }
