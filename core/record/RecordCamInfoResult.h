// What the minute writer reports for one written record file.
#pragma once

#include <cstdint>

struct RecordListTime {
    int32_t fromSec = 0;
    int32_t toSec = 0;
};

struct RecordCamInfoResult {
    int32_t startSec = 0;
    int32_t endSec = 0;
    int32_t totalFileSize = 0;  // 0: no file was reported
    RecordListTime* listTime = nullptr;  // earlier runs of seconds, allocated by the writer, freed by the caller
    int32_t listTimeCount = 0;
};
