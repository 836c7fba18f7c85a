// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The record-file checks the client reaches through the camera object.
#include "live/Camera.h"
#include "record/RecordFileCheck.h"

int32_t Camera::read_record_file(const char* filePath, int32_t* beginSec, int32_t* endSec) {
    return ReadRecordFile::read(filePath, beginSec, endSec);
}

int32_t Camera::fix_record_file(const char* filePath) { return FixRecordFile::fix(filePath); }
