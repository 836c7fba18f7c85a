// Drives the playback side of the record files over bytes taken as the current and the previous
// minute: the follow-on test, every second's seek, priming and stepping to the end. Shared by the
// fixed-seed mutation test and the fuzz target; check() is told every promise it verifies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/PlaybackFiles.h"

namespace playback_drive {

template <class Check>
void Drive(const uint8_t* current, size_t currentSize, const uint8_t* previous, size_t previousSize, Check check) {
    using namespace record_file;
    constexpr int kMaxSteps = 100000;
    PlaybackFiles pf;
    const PlaybackOpen open = pf.open_current_memory(current, currentSize);
    check(open == PlaybackOpen::Ok || open == PlaybackOpen::Failure);
    if (open != PlaybackOpen::Ok) return;
    check(pf.current().header().beginSec != -1);
    pf.follows_on();
    PlaybackRecord r;
    for (int s = -1; s <= kSecondsPerMinute; ++s) {
        const PlaybackFiles::Seek seek = pf.seek_for_second(s);
        check((s >= 0 && s < kSecondsPerMinute) || seek == PlaybackFiles::Seek::Nothing);
        if (seek == PlaybackFiles::Seek::Nothing) continue;
        check(seek != PlaybackFiles::Seek::Prime || pf.current().position() == 0);
        // a few records from there
        for (int i = 0; i < 3 && pf.next(r) == ReadCode::Ok; ++i) {
            const RecordHeader& h = r.record.header;
            check(r.unusable || h.recordType != kRecordTypeVideo || (h.sec >= 0 && h.sec < kSecondsPerMinute));
            check(r.record.payload.size() >= static_cast<size_t>(h.packet.size) + kInputPadding);
            if (r.last) break;
        }
    }
    if (pf.open_previous_memory(previous, previousSize) == PlaybackOpen::Ok && pf.seek_priming_range()) {
        int steps = 0;
        ReadCode c;
        while ((c = pf.next_previous(r)) == ReadCode::Ok && !r.last && ++steps < kMaxSteps) {
            const RecordHeader& h = r.record.header;
            check(r.unusable || h.recordType != kRecordTypeVideo || (h.sec >= 0 && h.sec < kSecondsPerMinute));
        }
    }
    // the whole current minute from its first record
    check(pf.seek_for_second(0) != PlaybackFiles::Seek::Nothing || pf.current().seek_offset_for_second(0) < 0);
    int steps = 0;
    while (pf.next(r) == ReadCode::Ok && !r.last && ++steps < kMaxSteps) {
    }
}

}  // namespace playback_drive
