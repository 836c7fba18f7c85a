// Floor 3, record/ (includes platform, base).
// A camera's recording schedule as the client keeps it; the core stores it per camera and reads
// nothing else of it.
#pragma once

#include <cstdint>

class RecordSetting {
public:
    bool EnableRecord = false;
    int16_t RecordFromHour = 0;
    int16_t RecordFromMinute = 0;
    int16_t RecordToHour = 23;
    int16_t RecordToMinute = 59;

    void CopyFrom(const RecordSetting& src) {
        EnableRecord = src.EnableRecord;
        RecordFromHour = src.RecordFromHour;
        RecordFromMinute = src.RecordFromMinute;
        RecordToHour = src.RecordToHour;
        RecordToMinute = src.RecordToMinute;
    }

    bool IsChanged(const RecordSetting& src) const {
        return EnableRecord != src.EnableRecord || RecordFromHour != src.RecordFromHour ||
               RecordFromMinute != src.RecordFromMinute || RecordToHour != src.RecordToHour ||
               RecordToMinute != src.RecordToMinute;
    }
};
