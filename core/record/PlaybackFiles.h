// Floor 3, record/ (includes platform, base).
// The files side of playing a camera's records back: which file holds a minute, whether a minute
// follows on from the one before, where to start for a second, which range of the previous minute
// primes the decoder, and the records one after the other. No FFmpeg here (the player decodes and
// draws on top), so that it can be fuzzed on its own.
//
// One object per playback, used by its loop alone: no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/RecordFile.h"

namespace record_file {

// Room for a built record file name, terminator included; a longer name is refused, never cut.
constexpr size_t kPlaybackNameSize = 260;

// Result codes of opening a minute for playback.
enum class PlaybackOpen : int {
    Ok = 0,
    Failure = 1,  // the file exists but cannot be used: unreadable, damaged header, no video in it
    Missing = 5,  // no such file, or its name does not fit
};

// "<recordPath>/<hour>/vid_<minute>.zlm" into name; false (name empty) when it would not fit
// kPlaybackNameSize.
bool PlaybackFileName(const char* recordPath, int hour, int minute, std::string& name);

// The minute before (hour, minute): minute -1 is 59 of the hour before; false before hour 0.
bool PreviousMinute(int hour, int minute, int& prevHour, int& prevMinute);

// Video parameters under which the decoder of one file also decodes the other.
bool SameVideoParameters(const CodecParImage& a, const CodecParImage& b);

// One record as stepped to.
struct PlaybackRecord {
    Record record;
    bool last = false;      // the last record of its file (flagged so, or the records part ends after it)
    bool unusable = false;  // a video record whose second is outside 0..59: not to be played
};

class PlaybackFiles {
public:
    // The minute being played.
    PlaybackOpen open_current(const char* recordPath, int hour, int minute);
    PlaybackOpen open_current_memory(const uint8_t* data, size_t size);
    void close_current();
    // The file name and reader code of the last open_current.
    const std::string& current_name() const { return currentName_; }
    ReadCode current_code() const { return currentCode_; }
    const RecordFileReader& current() const { return current_; }
    // The last open_current found the name too long for kPlaybackNameSize (and took it as missing).
    bool name_too_long() const { return nameTooLong_; }

    // The minute follows on from the one before it when its first video record is of second 0 or
    // 1 (the header's beginSec only tells where its last run of seconds began). The reading
    // position goes back to where it was.
    bool follows_on();

    // Where reading starts for second s (0..59): its key frame, else the nearest earlier one
    // (Found, positioned there); else, when the file continues a group of pictures from the
    // minute before, Prime (positioned at the first record: prime from the previous minute
    // first); else Nothing.
    enum class Seek { Found, Prime, Nothing };
    Seek seek_for_second(int s);
    // The key-frame entry of second s as stored (for logs), or -1 for a second outside 0..59.
    int32_t stored_entry(int s) const;

    // The next record of the current minute. A video record of a second outside 0..59 is passed
    // over (flagged unusable when it is the last one); bad_second_seen() then holds for the file.
    ReadCode next(PlaybackRecord& out);
    bool bad_second_seen() const { return badSecondSeen_; }

    // The previous minute, for priming: Ok only when it opens, has video, and its video
    // parameters are those of the current minute.
    PlaybackOpen open_previous(const char* recordPath, int hour, int minute);
    PlaybackOpen open_previous_memory(const uint8_t* data, size_t size);
    // Positions the previous minute at the key-frame entry of its last second that has one; false
    // when it has none.
    bool seek_priming_range();
    ReadCode next_previous(PlaybackRecord& out);
    void close_previous();
    const RecordFileReader& previous() const { return previous_; }
    const std::string& previous_name() const { return previousName_; }

private:
    PlaybackOpen finish_current_open(ReadCode code);
    PlaybackOpen finish_previous_open(ReadCode code);
    static ReadCode step(RecordFileReader& reader, PlaybackRecord& out, bool* badSecond);

    RecordFileReader current_;
    RecordFileReader previous_;
    std::string currentName_;
    std::string previousName_;
    ReadCode currentCode_ = ReadCode::Ok;
    bool badSecondSeen_ = false;
    bool nameTooLong_ = false;
};

}  // namespace record_file
