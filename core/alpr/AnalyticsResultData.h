// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Records of the analysis queue: one copy of a plate track (or an end marker of a finished
// track), and the small point/ordering pair used by the direction geometry.
#pragma once

#include <cstdint>

#include "alpr/AnalyzeResult.h"
#include "alpr/COMMON_COST.h"

// A pair of 16-bit values: (reading index, y) when ordering readings, (x, y) as a point.
struct SortAnalyticsResultData {
    int16_t index = 0;
    int16_t y = -1;
};

// One queued record: the copy of a track's readings with the slot settings the analysis needs,
// or (isEndMarker) the list of image ids of a finished track whose uses are to be given back.
class AnalyticsResultData {
public:
    AnalyzeResult results[COMMON_COST::maxAnalyzeResults];
    int32_t resultCount = 0;
    bool hasConfidentResult = false;
    bool isWaitingServer = false;
    uint64_t waitStartTime = 0;
    int16_t vaRectWidth = 0;
    double cameraAngle = 0;
    double steep = 0;
    bool priorityEnter = true;
    bool useOtherServerVA = false;
    bool enableMotionDirectionDetect = false;
    bool inMotionDirection = true;
    bool isEndMarker = false;
    int32_t cameraId = 0;
    int32_t detectionSessionId = 0;
    int16_t vaRectHeight = 0;

    // Bookkeeping of the queue (not part of the analysed data): the track this record came from.
    int16_t plateIndex = -1;
    // When the record was queued (steady clock, microseconds), for the stage times.
    uint64_t queuedMicros = 0;
};
