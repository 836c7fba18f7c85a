// The library started as the live benchmarks play their cameras: the base folder (and so the log)
// under base, processor decoding, no plate detection, events to onEvent.
#pragma once

#include <cstdio>
#include <string>

#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"

namespace bench {

// False (with a line naming program) when InitializeLib fails.
inline bool StartLivePlay(const std::string& base, CSWrapperFunction onEvent, const char* program) {
    platform::MakeDirectories(base);
    platform::SetBaseFolder(base);
    GlobalVedi::VediFunctions::ResetLogPath();
    GlobalVedi::VediFunctions::UseGPU = false;
    GlobalProvider::IsSupportLPR = false;
    SetCSWrapperFuntion(onEvent);
    if (Zelmor_ALPR_Core::CameraWrapper::InitializeLib(false, false)) return true;
    std::fprintf(stderr, "%s: InitializeLib failed\n", program);
    return false;
}

}  // namespace bench
