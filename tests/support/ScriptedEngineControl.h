// The control of the scripted plate engine, which lies next to the core library: the same library
// handle the core opens when the engine library name points at it.
#pragma once

#include <stdexcept>
#include <string>

#include "ScriptedEngine.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace zt {

inline SimpleLPR3_Scripted::Control& ScriptedEngine() {
    namespace S = SimpleLPR3_Scripted;
    static platform::DynamicLibrary lib;
    static S::Control* control = [] {
        const std::string path = platform::JoinPath(platform::CoreLibraryFolder(), SIMPLELPR_SCRIPTED_LIBRARY);
        if (!lib.open(path)) return static_cast<S::Control*>(nullptr);
        auto f = lib.function<S::ControlFunction>(SIMPLELPR_SCRIPTED_CONTROL_EXPORT);
        return f ? f() : nullptr;
    }();
    if (!control) throw std::runtime_error("scripted engine not found next to the core library");
    return *control;
}

}  // namespace zt
