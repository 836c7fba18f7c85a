#include "alpr/ALPRCore.h"

#include "client/GlobalProvider.h"
#include "client/Log.h"

ALPRCore alprCoreGlobal;
ALPRCore* const alprCore = &alprCoreGlobal;
extern "C" ALPRCore* GetALPRCoreGlobalObject() { return &alprCoreGlobal; }

ALPRCore::ALPRCore() = default;
ALPRCore::~ALPRCore() = default;

void ALPRCore::start_thread() {
    isStarted.store(true);
    if (GlobalProvider::IsParking.load()) return;
    isRunningLocalVA.store(true);
}

void ALPRCore::release() { isRunningLocalVA.store(false); }

void ALPRCore::set_is_pause(bool isPause) {
    ZLOG(std::string("set_is_pause: ") + (isPause ? "True" : "False"));
    isPauseLocalVA.store(isPause);
}

bool ALPRCore::is_wait_detecting(int, bool) { return false; }

void ALPRCore::set_recognition_result_from_other_server(int, const char*, float, int, int, int, int, bool, bool,
                                                        int16_t, int16_t) {}

bool ALPRCore::allow_merge_jp_plate_result(int, int) { return false; }
