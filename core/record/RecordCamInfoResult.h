// Floor 3, record/ (includes platform, base).
// What the minute record writer tells its caller about the file it wrote.
#pragma once

#include <cstdint>

// One run of consecutive video seconds that ended before a gap.
struct RecordListTime {
    int32_t fromSec = 0;
    int32_t toSec = 0;
};

// Filled by RecordCamera::record_camera. The runs of a file are the listTime entries in order,
// followed by (startSec, endSec).
struct RecordCamInfoResult {
    int32_t startSec = 0;       // beginSec of the file written (first second of the last run)
    int32_t endSec = 0;         // endSec of the file written (second of the last video record)
    int32_t totalFileSize = 0;  // length of the records part of the file; 0: no file reported
    // The earlier runs: an array of kRecordListTimeCapacity entries made by the writer at the first
    // gap and freed by the caller with FreeRecordListTime (or delete[]); meaningful only when
    // listTimeCount is above 0.
    RecordListTime* listTime = nullptr;
    int32_t listTimeCount = 0;  // number of entries in listTime
};

constexpr int32_t kRecordListTimeCapacity = 60;

// Frees the runs array of a result and clears its count.
inline void FreeRecordListTime(RecordCamInfoResult& r) {
    delete[] r.listTime;
    r.listTime = nullptr;
    r.listTimeCount = 0;
}
