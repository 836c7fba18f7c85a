// Floor 3, record/ (includes platform, base).
#include "record/PlaybackFiles.h"

#include <cstdio>

namespace record_file {

namespace {
constexpr ReadOptions kPlaybackRead{true};  // an audio block marked absent is played as none
}

// Hour and minute go in without padding: path "/rec", hour 7, minute 5 gives "/rec/7/vid_5.zlm".
bool PlaybackFileName(const char* recordPath, int hour, int minute, std::string& name) {
    name.clear();
    if (!recordPath) return false;
    char buf[kPlaybackNameSize];
    const int n = std::snprintf(buf, sizeof buf, "%s%c%d%cvid_%d.zlm", recordPath, '/', hour, '/', minute);
    // snprintf returns the length the whole name needs, even when it had to cut it. A name of 259
    // characters still fits beside the terminator; 260 is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    name.assign(buf, static_cast<size_t>(n));
    return true;
}

// 7:00 becomes 6:59. For 0:00 the outputs are still written, as -1 and 59, so the result must be
// checked before they are used.
bool PreviousMinute(int hour, int minute, int& prevHour, int& prevMinute) {
    prevHour = hour;
    prevMinute = minute - 1;
    if (prevMinute < 0) {
        prevMinute = 59;
        --prevHour;
    }
    return prevHour >= 0;
}

bool SameVideoParameters(const CodecParImage& a, const CodecParImage& b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
           a.extradata_size == b.extradata_size;
}

PlaybackOpen PlaybackFiles::open_current(const char* recordPath, int hour, int minute) {
    // Closing comes before the name is built, so a refused name cannot leave the former minute
    // open for reading.
    current_.close();
    badSecondSeen_ = false;
    nameTooLong_ = !PlaybackFileName(recordPath, hour, minute, currentName_);
    if (nameTooLong_) {
        // No reader call ran on this path, so the code is set by hand; otherwise current_code()
        // would still tell of an earlier file.
        currentCode_ = ReadCode::NotFound;
        return PlaybackOpen::Missing;
    }
    return finish_current_open(current_.open(currentName_, kPlaybackRead));
}

PlaybackOpen PlaybackFiles::open_current_memory(const uint8_t* data, size_t size) {
    current_.close();
    badSecondSeen_ = false;
    nameTooLong_ = false;
    currentName_ = "(memory)";
    return finish_current_open(current_.open_memory(data, size, kPlaybackRead));
}

// Shared end of both ways to open. The reader's code is judged first, so the header is consulted
// only after a successful open.
PlaybackOpen PlaybackFiles::finish_current_open(ReadCode code) {
    currentCode_ = code;
    if (code == ReadCode::NotFound) return PlaybackOpen::Missing;
    if (code != ReadCode::Ok) return PlaybackOpen::Failure;
    // A file written while no key frame came holds no video to play.
    if (current_.header().beginSec == -1) return PlaybackOpen::Failure;
    return PlaybackOpen::Ok;
}

void PlaybackFiles::close_current() { current_.close(); }

bool PlaybackFiles::follows_on() {
    if (!current_.is_open()) return false;
    const int64_t at = current_.position();
    bool follows = false;
    if (current_.seek(0) == ReadCode::Ok) {
        Record r;
        while (current_.next(r) == ReadCode::Ok) {
            // Audio records are passed over; the first video record alone decides. With a first
            // second of 2 the answer is false, whatever comes later.
            if (r.header.recordType != kRecordTypeVideo) continue;
            follows = r.header.sec == 0 || r.header.sec == 1;
            break;
        }
    }
    // Reached on each path after the position was saved, also when no video record was found, so
    // the scan does not shift what next() reads.
    current_.seek(at);
    return follows;
}

PlaybackFiles::Seek PlaybackFiles::seek_for_second(int s) {
    if (!current_.is_open() || s < 0 || s >= kSecondsPerMinute) return Seek::Nothing;
    const int64_t at = current_.seek_offset_for_second(s);
    if (at >= 0) return current_.seek(at) == ReadCode::Ok ? Seek::Found : Seek::Nothing;
    // A negative offset means no key frame at or before s. With the first one in second 3, a
    // request for second 1 comes here, and a stored lastIFrame size above 0 selects Prime.
    if (current_.header().lastIFrame.size > 0 && current_.seek(0) == ReadCode::Ok) return Seek::Prime;
    return Seek::Nothing;
}

int32_t PlaybackFiles::stored_entry(int s) const {
    if (s < 0 || s >= kSecondsPerMinute) return -1;
    return current_.header().iFrameAdd[s];
}

ReadCode PlaybackFiles::step(RecordFileReader& reader, PlaybackRecord& out, bool* badSecond) {
    for (;;) {
        const ReadCode c = reader.next(out.record);
        if (c != ReadCode::Ok) return c;
        const RecordHeader& h = out.record.header;
        // The reader already stands behind this record, so reaching the records' length means
        // nothing follows, even without the flag.
        out.last = h.isLast == 1 || reader.position() >= reader.records_length();
        out.unusable = h.recordType == kRecordTypeVideo && (h.sec < 0 || h.sec >= kSecondsPerMinute);
        if (!out.unusable) return ReadCode::Ok;
        if (badSecond) *badSecond = true;
        // An unusable last record is handed out, not skipped, so the caller still sees last. A
        // record of second 60 in mid-file is passed over instead.
        if (out.last) return ReadCode::Ok;
    }
}

ReadCode PlaybackFiles::next(PlaybackRecord& out) { return step(current_, out, &badSecondSeen_); }

PlaybackOpen PlaybackFiles::open_previous(const char* recordPath, int hour, int minute) {
    previous_.close();
    if (!PlaybackFileName(recordPath, hour, minute, previousName_)) return PlaybackOpen::Missing;
    return finish_previous_open(previous_.open(previousName_, kPlaybackRead));
}

PlaybackOpen PlaybackFiles::open_previous_memory(const uint8_t* data, size_t size) {
    previous_.close();
    previousName_ = "(memory)";
    return finish_previous_open(previous_.open_memory(data, size, kPlaybackRead));
}

PlaybackOpen PlaybackFiles::finish_previous_open(ReadCode code) {
    if (code == ReadCode::NotFound) return PlaybackOpen::Missing;
    // The parameters are compared with the current minute's, so that one must be open first. A
    // refused file is closed, which makes seek_priming_range() answer false.
    if (code != ReadCode::Ok || previous_.header().beginSec == -1 || !current_.is_open() ||
        !SameVideoParameters(previous_.header().videoCodecPar, current_.header().videoCodecPar)) {
        previous_.close();
        return PlaybackOpen::Failure;
    }
    return PlaybackOpen::Ok;
}

bool PlaybackFiles::seek_priming_range() {
    if (!previous_.is_open()) return false;
    // Searches backwards: with entries at seconds 12 and 48, reading starts at 48. If that seek
    // fails, no earlier entry is tried.
    for (int s = kSecondsPerMinute - 1; s >= 0; --s) {
        const int64_t at = previous_.key_frame_offset(s);
        if (at >= 0) return previous_.seek(at) == ReadCode::Ok;
    }
    return false;
}

// The null pointer keeps bad seconds of the previous minute out of bad_second_seen(), which speaks
// for the current file alone.
ReadCode PlaybackFiles::next_previous(PlaybackRecord& out) { return step(previous_, out, nullptr); }

void PlaybackFiles::close_previous() { previous_.close(); }

}  // namespace record_file
