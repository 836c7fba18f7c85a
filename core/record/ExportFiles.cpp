// Floor 3, record/ (includes platform, base).
#include "record/ExportFiles.h"

#include <cctype>
#include <climits>

namespace record_file {

namespace {

// A decimal integer with blanks around it and an optional sign; nothing else.
bool ParseInt(const std::string& s, int32_t& out) {
    size_t i = 0, n = s.size();
    while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t digits = i;
    long long v = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + (s[i++] - '0');
        // Checking after every digit keeps v far below the limit of long long however long the
        // text is. The bound is the same for both signs, so "-2147483648" is refused.
        if (v > INT32_MAX) return false;
    }
    // No digit was read: the text is empty, blank or a lone sign.
    if (i == digits) return false;
    while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i != n) return false;
    out = static_cast<int32_t>(negative ? -v : v);
    return true;
}

// Where the day text starts: after the first records folder, else the first bookmarks folder.
size_t DayStart(const std::string& p) {
    // The order of this list decides, not the position in the path: "/a/bookmarks/b/records/18"
    // yields the text after "/records/".
    for (const char* folder : {"/records/", "/bookmarks/"}) {
        size_t at = p.find(folder);
        if (at != std::string::npos) return at + std::char_traits<char>::length(folder);
    }
    return std::string::npos;
}

std::string FileText(const char* before, const std::string& path, const char* after) {
    return std::string("OPEN_VIDEO_FILE: ") + before + "[" + path + "]" + after;
}

}  // namespace

// For "/data/records/18.12/09/vid_07.zlm" the cut leaves "/data/records/18.12/09/vid_07". The day
// is the "18" after "/records/", the minute is the "07" after the last underscore, and dropping
// "/vid" before that underscore leaves "/data/records/18.12/09", whose last piece "09" is the
// hour.
bool ParseExportPath(const std::string& path, ExportFileTime& t) {
    constexpr size_t kExtension = 4;  // ".zlm"
    constexpr size_t kVid = 4;        // the separator and "vid" before the minute's "_"
    // The lower bound keeps the unsigned subtraction in the next line from wrapping around.
    if (path.size() > kMaxExportPathLength || path.size() < kExtension) return false;
    const std::string p = path.substr(0, path.size() - kExtension);

    const size_t day = DayStart(p);
    if (day == std::string::npos || day + 2 > p.size()) return false;
    if (!ParseInt(p.substr(day, 2), t.day)) return false;

    const size_t underscore = p.rfind('_');
    // With fewer than kVid characters before the underscore, underscore - kVid would wrap around.
    if (underscore == std::string::npos || underscore < kVid) return false;
    const std::string rest = p.substr(0, underscore - kVid);
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos) return false;
    if (!ParseInt(p.substr(underscore + 1), t.minute)) return false;
    return ParseInt(rest.substr(slash + 1), t.hour);
}

std::string ExportPathFormatText(const std::string& path) { return FileText("File", path, " incorrect format"); }

ExportDecoderKey DecoderKeyOf(const FileRecordHeader& h) {
    return {h.videoCodecPar.codec_id, h.videoCodecPar.width, h.videoCodecPar.height, h.videoCodecPar.extradata_size};
}

ExportFiles::ExportFiles(const ExportRange& range) : range_(range) {}

// Resets only what belongs to one file. startPending_, waitKeyFrame_ and the decoder key must
// survive, because they carry over to the next path.
void ExportFiles::release() {
    reader_.close();
    counted_ = 0;
    fileDone_ = false;
    damage_ = ReadCode::Ok;
}

std::string ExportFiles::open_file(const std::string& path) {
    ReadOptions options;
    options.honourAbsentAudioMark = true;
    const ReadCode c = reader_.open(path, options);
    switch (c) {
        case ReadCode::Ok: break;
        case ReadCode::NotFound: return FileText("Record file", path, " not exists");
        case ReadCode::OpenFailed: return FileText("Open record file", path, " fail");
        case ReadCode::ShortHeader: return FileText("Read record file", path, " fail");
        default: return FileText("Read record file", path, (std::string(" fail: ") + ReadCodeText(c)).c_str());
    }
    const FileRecordHeader& h = reader_.header();
    if (h.beginSec < 0 || h.beginSec > kSecondsPerMinute || h.reserved2 < 0 || h.reserved2 > 24) {
        reader_.close();
        rebuildDecoder_ = true;
        decoderKey_ = {};
        return FileText("record file", path, " incorrect");
    }
    const ExportDecoderKey key = DecoderKeyOf(h);
    // An equal key leaves rebuildDecoder_ as it is: if building a decoder failed for the previous
    // file, the request still stands for this one.
    if (key != decoderKey_) {
        rebuildDecoder_ = true;
        decoderKey_ = key;
    }
    return {};
}

void ExportFiles::decoder_built() {
    rebuildDecoder_ = false;
    waitKeyFrame_ = true;
}

std::string ExportFiles::ReadErrorText(const std::string& path) {
    return FileText("Read video frame error, file", path, "");
}

// Even a record that is not exported can carry the last-record mark, so the mark is taken over
// here before the record is dropped.
ExportFiles::Step ExportFiles::skip(const Record& r) {
    if (r.header.isLast) fileDone_ = true;
    return Step::Skip;
}

ExportFiles::Step ExportFiles::next(Record& r) {
    if (fileDone_) return Step::FileEnd;
    const ReadCode c = reader_.next(r);
    if (c != ReadCode::Ok) {
        fileDone_ = true;
        // counted_ includes audio records with a valid second. A file that stops after 4 of them
        // has failed; one that stops after 5 counts as ended, with damage_ telling why.
        if (counted_ <= 4) return Step::FileFailed;
        // Ended without its last-record mark: what followed is lost to the decoder.
        damage_ = c;
        waitKeyFrame_ = true;
        return Step::FileEnd;
    }
    const RecordHeader& h = r.header;
    if (h.sec < 0 || h.sec >= kSecondsPerMinute) return skip(r);
    ++counted_;
    // Audio is dropped; a record of no known type is never handed to the video decoder either.
    if (h.recordType != kRecordTypeVideo) return skip(r);

    // For hour 9, minute 7 and second 30 this is (9 * 60 + 7) * 60 + 30 = 32850.
    const int32_t secondOfDay = (time_.hour * 60 + time_.minute) * 60 + h.sec;
    if (startPending_) {
        if (secondOfDay < range_.timeStartSeconds) return skip(r);
        startPending_ = false;
        // Start at the key frame that this second's pictures need. When that is another record,
        // this one is read again on the way (or lies before the key frame) and is not handled here.
        const int64_t key = reader_.seek_offset_for_second(h.sec);
        // startPending_ is already false here, so records read again from the key frame on are not
        // dropped for lying before the start. Without a usable key frame offset this record goes
        // on to the checks below.
        if (key >= 0 && key != r.offset && reader_.seek(key) == ReadCode::Ok) return Step::Skip;
    }
    // The end second itself is still exported, since only a greater one stops the file.
    if (range_.timeEndDay == time_.day && secondOfDay > range_.timeEndSeconds) {
        fileDone_ = true;
        waitKeyFrame_ = true;
        return Step::FileEnd;
    }
    if (waitKeyFrame_) {
        if (h.packet.flags != 1) return skip(r);
        waitKeyFrame_ = false;
    }
    if (h.isLast) fileDone_ = true;
    return Step::Decode;
}

double MeasureVideoRate(RecordFileReader& reader) {
    Record r;
    long long videos = 0, elapsed = 0, span = 0;
    while (reader.next(r) == ReadCode::Ok) {
        // Distances of audio records count too, but only once a video record was seen, and span
        // stops at the last video. Video, audio after 10 ms, video after 30 ms, audio after 5 ms
        // gives a span of 40 and a rate of 1 * 1000 / 40 = 25.
        if (videos > 0) elapsed += r.header.deltaMs;
        if (r.header.recordType != kRecordTypeVideo) continue;
        ++videos;
        span = elapsed;
    }
    if (videos < 2 || span <= 0) return 0;
    return static_cast<double>(videos - 1) * 1000.0 / static_cast<double>(span);
}

}  // namespace record_file
