// Floor 2, base/ (includes platform).
#include "base/Callback.h"

#include <memory>

#include "base/GlobalProvider.h"
#include "base/Log.h"

using GlobalVedi::VediFunctions;

// Delivers events to the one installed client callback and names message codes for the log.
// RaiseClientEvent reads the shared callback pointer, calls it and keeps its exceptions from the
// sender; AskClient builds on that by passing a record for the client to fill in. The macro makes
// both the case and the text from one token, so a code without its own line here is logged as a
// number.
const char* CsMsgName(uint32_t code) {
    switch (code) {
#define ZELMOR_MSG(n) \
    case n:           \
        return #n;
        ZELMOR_MSG(NEW_LICENSE_PLATE_DETECTED)
        ZELMOR_MSG(CAMERA_CONNECTED)
        ZELMOR_MSG(CAMERA_LOST_CONNECTION)
        ZELMOR_MSG(NEW_FRAME)
        ZELMOR_MSG(RESTART_CAMERA)
        ZELMOR_MSG(DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA)
        ZELMOR_MSG(CAMERA_MOTIONING)
        ZELMOR_MSG(UPDATE_CAMERA_RESOLUTION)
        ZELMOR_MSG(UPDATE_PLAYBACK_TIME)
        ZELMOR_MSG(GOTO_NEXT_PLAYBACK_MIN)
        ZELMOR_MSG(RESET_PLAYBACK)
        ZELMOR_MSG(RESET_CHANNEL_HANDLE)
        ZELMOR_MSG(ANALYZE_FROM_MAT)
        ZELMOR_MSG(GET_ANALYZE_RESULT)
        ZELMOR_MSG(LOAD_PLAYBACK_DATA)
        ZELMOR_MSG(GET_ENABLE_PLATE_DETECT)
        ZELMOR_MSG(LOG_D)
        ZELMOR_MSG(RESTART_APP)
        ZELMOR_MSG(DETECT_FACE)
        ZELMOR_MSG(FACE_DETECTING)
        ZELMOR_MSG(DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC)
        ZELMOR_MSG(PARKING_LOT)
        ZELMOR_MSG(PARKING_LOT_LISTEN_CHECKOUT_CAMERA)
        ZELMOR_MSG(CAMERA_SUPPORT_AUDIO)
        ZELMOR_MSG(GET_ENABLE_AUDIO)
        ZELMOR_MSG(UPDATE_CAMERA_VA_INDEX)
        ZELMOR_MSG(DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB)
        ZELMOR_MSG(EXPORT_PROCESS)
        ZELMOR_MSG(MERGE_JP_DETECTION_RESULT)
        ZELMOR_MSG(IMAGE_PROCESSING_DETECT_RESULT)
        ZELMOR_MSG(DETECT_PLATE_BY_LPR_SERVER)
#undef ZELMOR_MSG
        default:
            return nullptr;
    }
}

extern "C" void SetCSWrapperFuntion(CSWrapperFunction func) { VediFunctions::CSWrapperFuntion.store(func); }

void RaiseClientEvent(uint32_t msg, const ClientObject& data1, const ClientObject& data2, int32_t value1,
                      int32_t value2) {
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // swaps the callback in between.
    CSWrapperFunction f = VediFunctions::CSWrapperFuntion.load();
    if (!f) return;
    try {
        f(msg, data1, data2, value1, value2);
    } catch (...) {
        const char* name = CsMsgName(msg);
        ZLOG(std::string("Client callback failed for ") + (name ? name : std::to_string(msg)) + ": " +
             GlobalVedi::ExceptionText(std::current_exception()));
    }
}

CSWrapperReturnResult AskClient(uint32_t msg, int32_t value1, int32_t value2) {
    // Shared ownership keeps the record alive if the client holds on to its handle; the return
    // copies the fields, so later writes do not reach the caller.
    auto answer = std::make_shared<CSWrapperReturnResult>();
    RaiseClientEvent(msg, ClientObject::Of(answer), {}, value1, value2);
    return *answer;
}
