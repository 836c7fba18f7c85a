// Floor 3, record/ (includes platform, base).
// The record-file side of an MP4 export, without FFmpeg: the time a path names, the checks of a
// file's header part, and which records of the files go to the decoder, in what order.
//
// An export walks its files in the client's order with one ExportFiles, which keeps what lives
// across files (the start not reached yet, the decoder waiting for a key frame, the parameters
// the decoder was built for) and hands out one record at a time, so that the caller can look at
// its cancel flag between any two.
#pragma once

#include <cstdint>
#include <string>

#include "record/RecordFile.h"

namespace record_file {

// Paths, the output and the texts of an export never exceed this many bytes (the client's
// 512-byte buffers, terminator included).
constexpr size_t kMaxExportPathLength = 511;

// Day of the month, hour and minute of a record file, as its path names them.
struct ExportFileTime {
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
};

// Reads .../records/<dd>.../<hour>/vid_<minute>.zlm (or bookmarks/ in place of records/) into t.
// The fields are set as they are parsed (day, then minute, then hour), so after a failure t keeps
// what was parsed of this path and the earlier values of the rest. False: the path has another
// form, is too short for a cut or longer than kMaxExportPathLength.
bool ParseExportPath(const std::string& path, ExportFileTime& t);

// The "OPEN_VIDEO_FILE: File[<path>] incorrect format" text.
std::string ExportPathFormatText(const std::string& path);

// The video parameters a decoder is built for; another value needs another decoder.
struct ExportDecoderKey {
    int32_t codec_id = 0;  // the file's numbering
    int32_t width = 0;
    int32_t height = 0;
    int32_t extradata_size = 0;
    bool operator==(const ExportDecoderKey&) const = default;
};
ExportDecoderKey DecoderKeyOf(const FileRecordHeader& h);

// The request's time limits, in seconds of the day.
struct ExportRange {
    int32_t timeStartSeconds = 0;
    int32_t timeEndSeconds = 0;
    int32_t timeEndDay = 0;  // the end applies only to files of this day of the month
};

// The files of one export, one after the other: each path's time, its header checks, whether its
// decoder must be built anew, and the records that go to the decoder.
class ExportFiles {
public:
    enum class Step {
        Skip,        // a record that is not exported; ask again
        Decode,      // the record goes to the decoder
        FileEnd,     // the file is done (its last record, the end of the range, or a quiet end)
        FileFailed,  // the file ended too early: read_error_text()
    };

    explicit ExportFiles(const ExportRange& range);

    // Closes the current file; the time, the decoder parameters and the flags stay.
    void release();
    // The time named by the path; false: the path's incorrect-format text is the file's failure.
    bool parse_path(const std::string& path) { return ParseExportPath(path, time_); }
    // Opens the file (read as playback reads it: an audio block carrying the absent-audio words is
    // taken as absent) and checks its header. "" when it can be read, otherwise the file's
    // "OPEN_VIDEO_FILE: ..." text. A header that differs in its decoder parameters, or a
    // rejected header, asks for a new decoder.
    std::string open_file(const std::string& path);

    // The file's video parameters need a new decoder.
    bool needs_new_decoder() const { return rebuildDecoder_; }
    // A new decoder was built for the file: it starts at a key frame.
    void decoder_built();

    // Reads the next record of the open file and says what to do with it. After FileEnd with a
    // damage() other than Ok and End, damage cut the file short after more than 4 records.
    Step next(Record& record);
    ReadCode damage() const { return damage_; }

    // The decoder has lost pictures (a file failed or could not be read): go on at a key frame.
    void file_failed() { waitKeyFrame_ = true; }

    const ExportFileTime& time() const { return time_; }
    const RecordFileReader& reader() const { return reader_; }
    bool start_pending() const { return startPending_; }
    bool waiting_for_key_frame() const { return waitKeyFrame_; }

    // "OPEN_VIDEO_FILE: Read video frame error, file[<path>]".
    static std::string ReadErrorText(const std::string& path);

private:
    Step skip(const Record& r);

    ExportRange range_;
    ExportFileTime time_;
    RecordFileReader reader_;
    ExportDecoderKey decoderKey_;
    bool rebuildDecoder_ = false;
    bool startPending_ = true;
    bool waitKeyFrame_ = true;
    bool fileDone_ = false;
    int counted_ = 0;
    ReadCode damage_ = ReadCode::Ok;
};

// Frames per second of a file's video, measured from the push-tick distances of its records:
// (video records - 1) * 1000 / the milliseconds from the first video record to the last.
// 0 when the file holds fewer than two video records. Reads the reader to its end.
double MeasureVideoRate(RecordFileReader& reader);

}  // namespace record_file
