// Floor 2, base/ (includes platform).
// The client callback and its message codes.
#pragma once

#include <cstdint>

#include "base/ClientObject.h"

enum CS_MSG_ENUM : uint32_t {
    NEW_LICENSE_PLATE_DETECTED = 0,
    CAMERA_CONNECTED = 1,
    CAMERA_LOST_CONNECTION = 2,
    NEW_FRAME = 3,
    RESTART_CAMERA = 4,
    DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA = 5,
    CAMERA_MOTIONING = 6,
    UPDATE_CAMERA_RESOLUTION = 7,
    UPDATE_PLAYBACK_TIME = 8,
    GOTO_NEXT_PLAYBACK_MIN = 9,
    RESET_PLAYBACK = 10,
    RESET_CHANNEL_HANDLE = 11,
    ANALYZE_FROM_MAT = 12,
    GET_ANALYZE_RESULT = 13,
    LOAD_PLAYBACK_DATA = 14,
    GET_ENABLE_PLATE_DETECT = 15,
    LOG_D = 16,
    RESTART_APP = 17,
    DETECT_FACE = 18,
    FACE_DETECTING = 19,
    DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC = 20,
    PARKING_LOT = 21,
    PARKING_LOT_LISTEN_CHECKOUT_CAMERA = 22,
    CAMERA_SUPPORT_AUDIO = 23,
    GET_ENABLE_AUDIO = 24,
    UPDATE_CAMERA_VA_INDEX = 25,
    DOWNLOAD_ADVANCE_IMAGE_PROCESSING_LIB = 100,
    EXPORT_PROCESS = 101,
    MERGE_JP_DETECTION_RESULT = 102,
    IMAGE_PROCESSING_DETECT_RESULT = 103,
    DETECT_PLATE_BY_LPR_SERVER = 104,
};

// The name of a code ("CAMERA_CONNECTED"), or nullptr for a number that is no code.
const char* CsMsgName(uint32_t code);

// The answer record of a question event: the client sets the fields before it returns.
class CSWrapperReturnResult {
public:
    bool boolValue = false;
    bool boolValue2 = false;
};

// The client callback: code, two payloads (either may be empty), two integers (as a rule the
// camera id and a sub-code). It runs synchronously on the thread that raises the event.
using CSWrapperFunction = void (*)(uint32_t msg, const ClientObject& data1, const ClientObject& data2,
                                   int32_t value1, int32_t value2);

// Installs the client callback, replacing any earlier one for every later event on all threads.
extern "C" void SetCSWrapperFuntion(CSWrapperFunction func);

// Raises one event. Without an installed callback the event is dropped (a question then reads
// its default false). An exception thrown by the client is caught and logged here.
void RaiseClientEvent(uint32_t msg, const ClientObject& data1 = {}, const ClientObject& data2 = {},
                      int32_t value1 = 0, int32_t value2 = 0);

// Asks a question whose answer record is data1 (GET_ENABLE_PLATE_DETECT) and returns the answer.
CSWrapperReturnResult AskClient(uint32_t msg, int32_t value1, int32_t value2);
