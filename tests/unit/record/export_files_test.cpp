// The record-file side of an export: the time a path names, the header checks and which records
// of a list of minute files reach the decoder (start, end, key frames, damage, decoder changes).
#include <gtest/gtest.h>

#include <filesystem>

#include "RecordTestUtil.h"
#include "record/ExportFiles.h"
#include "record/RecordFile.h"

using namespace rectest;
using namespace record_file;

namespace {

TEST(ExportPath, DayHourAndMinuteFromThePath) {
    struct Case {
        std::string path;
        bool ok;
        ExportFileTime want;  // after the call, starting from {1, 2, 3}
    };
    const std::string longPath = "/r/records/18_12_2026/" + std::string(476, 'c') + "/10/vid_15.zlm";
    const Case cases[] = {
        {"/tmp/x/records/18_12_2026/cam3/10/vid_15.zlm", true, {18, 10, 15}},
        {"/data/bookmarks/05_01_2026/cam/23/vid_59.zlm", true, {5, 23, 59}},
        {"records/18_12_2026/cam3/10/vid_15.zlm", false, {1, 2, 3}},  // no separator before "records"
        {"/a/records/ 7_12_2026/c/ +9/vid_ 4 .zlm", true, {7, 9, 4}},  // blanks and a sign
        {"/a/records/-1_12_2026/c/10/vid_-5.zlm", true, {-1, 10, -5}},
        {"/a/records/18_12_2026/c/10/vid15.zlm", false, {18, 2, 3}},  // the last "_" is the day's
        {"/a/records/18_12_2026/c/10/clip.zlm", false, {18, 2, 3}},
        {"/a/records/1x_12_2026/c/10/vid_15.zlm", false, {1, 2, 3}},
        {"/a/records/18_12_2026/c/1a/vid_15.zlm", false, {18, 2, 15}},  // day and minute parsed first
        {"/a/records/18_12_2026/c/10/vid_1 5.zlm", false, {18, 2, 3}},
        {"/a/records/18", false, {1, 2, 3}},
        {"/a/records/1.zlm", false, {1, 2, 3}},            // too short for the day's two characters
        {"/records/18_12_2026/vid_15.zlm", false, {18, 2, 15}},  // no hour folder
        {"/records/12vid_5.zlm", true, {12, 1, 5}},  // the cut takes 4 characters, whatever they are
        {"/records/18_", false, {1, 2, 3}},  // the extension cut takes "18_"
        {".zlm", false, {1, 2, 3}},
        {"zl", false, {1, 2, 3}},
        {"/x/clips/18_12_2026/c/10/vid_15.zlm", false, {1, 2, 3}},
        {"/x/records/18_12_2026/c/10/vid_99999999999.zlm", false, {18, 2, 3}},
        {longPath, false, {1, 2, 3}},  // over 511 bytes: never cut
    };
    for (const Case& c : cases) {
        ExportFileTime t{1, 2, 3};
        EXPECT_EQ(ParseExportPath(c.path, t), c.ok) << c.path;
        EXPECT_EQ(t.day, c.want.day) << c.path;
        EXPECT_EQ(t.hour, c.want.hour) << c.path;
        EXPECT_EQ(t.minute, c.want.minute) << c.path;
    }
    EXPECT_EQ(longPath.size(), 512u);
    EXPECT_EQ(ExportPathFormatText("/a/b"), "OPEN_VIDEO_FILE: File[/a/b] incorrect format");
}

// One record of a hand-made minute: its second, key frame or not, audio or video.
struct Rec {
    int sec;
    bool key = false;
    bool audio = false;
};

// A minute file of the given records (in order). Each video payload holds the picture's number
// (first + its place among the video records); iFrameAdd names each second's first key frame.
struct Minute {
    std::vector<Rec> recs;
    int first = 0;          // number of the first video picture
    bool lastMark = true;   // the last record carries isLast
    int width = 320;
    int beginSec = -2;      // -2: from the records
};

std::vector<uint8_t> MinuteBytes(const Minute& m) {
    FileRecordHeader h;
    h.videoCodecPar.codec_type = 0;
    h.videoCodecPar.codec_id = 28;
    h.videoCodecPar.width = m.width;
    h.videoCodecPar.height = 240;
    h.videoCodecPar.extradata_size = 3;
    std::vector<uint8_t> records;
    int picture = m.first;
    for (size_t i = 0; i < m.recs.size(); ++i) {
        const Rec& r = m.recs[i];
        RecordHeader rh;
        rh.sec = r.sec;
        rh.frameIndex = static_cast<int32_t>(i);
        rh.deltaMs = 40;
        rh.isLast = m.lastMark && i + 1 == m.recs.size();
        rh.recordType = r.audio ? kRecordTypeAudio : kRecordTypeVideo;
        rh.packet.size = 4;
        rh.packet.flags = r.key ? 1 : 0;
        if (!r.audio) {
            if (r.key && r.sec >= 0 && r.sec < 60 && h.iFrameAdd[r.sec] < 0)
                h.iFrameAdd[r.sec] = static_cast<int32_t>(records.size());
            if (h.beginSec < 0) h.beginSec = r.sec;
            h.endSec = r.sec;
        }
        uint8_t img[kRecordHeaderSize];
        EncodeRecordHeader(rh, img);
        records.insert(records.end(), img, img + kRecordHeaderSize);
        const uint32_t n = r.audio ? 0xFFFFFFFFu : static_cast<uint32_t>(picture++);
        for (int k = 0; k < 4; ++k) records.push_back(static_cast<uint8_t>(n >> (8 * k)));
    }
    if (m.beginSec != -2) h.beginSec = m.beginSec;
    std::vector<uint8_t> out = BuildHeaderPart(h, {1, 2, 3}, {}, nullptr, {});
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

// Seconds from..to, `perSecond` video records each, a key frame every `gop` records counted from
// the first.
std::vector<Rec> Seconds(int from, int to, int gop = 25, int perSecond = 25) {
    std::vector<Rec> v;
    int n = 0;
    for (int s = from; s <= to; ++s)
        for (int i = 0; i < perSecond; ++i) v.push_back({s, n++ % gop == 0});
    return v;
}

// A GOP-50 minute whose first key frame comes 1.5 s in (the minute before holds the pictures it
// needs): records 0 to 36 are not key frames.
std::vector<Rec> LateKey() {
    std::vector<Rec> v = Seconds(0, 59, 50);
    for (size_t i = 0; i < v.size(); ++i) v[i].key = i >= 37 && (i - 37) % 50 == 0;
    return v;
}

class ExportWalk : public ::testing::Test {
protected:
    std::string minutePath(int hour, int minute) const {
        return dir.path + "/records/18_12_2026/cam0/" + std::to_string(hour) + "/vid_" + std::to_string(minute) +
               ".zlm";
    }
    std::string write(int hour, int minute, const Minute& m) {
        std::string p = minutePath(hour, minute);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        WriteBytes(p, MinuteBytes(m));
        return p;
    }
    // Walks the paths as an export does and describes each file: its minute, "new" when a decoder
    // was built for it, the pictures that reach the decoder (first-last and how many), and how it
    // ended ("end", "damaged", "failed" or the file's failure text with the folder cut off).
    std::string walk(const std::vector<std::string>& paths, ExportRange range) {
        ExportFiles files(range);
        std::string out;
        for (const std::string& p : paths) {
            files.release();
            if (!out.empty()) out += " | ";
            if (!files.parse_path(p)) {
                out += "format";
                files.file_failed();
                continue;
            }
            out += std::to_string(files.time().minute);
            std::string err = files.open_file(p);
            if (!err.empty()) {
                out += " " + err.replace(err.find(dir.path), dir.path.size(), "");
                files.file_failed();
                continue;
            }
            if (files.needs_new_decoder()) {
                files.decoder_built();
                out += " new";
            }
            Record r;
            int count = 0;
            uint32_t firstPic = 0, lastPic = 0;
            ExportFiles::Step s;
            while ((s = files.next(r)) != ExportFiles::Step::FileEnd && s != ExportFiles::Step::FileFailed) {
                if (s != ExportFiles::Step::Decode) continue;
                lastPic = PayloadSeq(r.payload.data());
                if (count++ == 0) firstPic = lastPic;
            }
            if (count) out += " " + std::to_string(firstPic) + "-" + std::to_string(lastPic) + "/" + std::to_string(count);
            if (s == ExportFiles::Step::FileFailed) {
                out += " failed";
                files.file_failed();
            } else {
                const ReadCode d = files.damage();
                out += d == ReadCode::Ok ? " end" : d == ReadCode::End ? " unmarked" : " damaged";
            }
        }
        return out;
    }
    static ExportRange NoLimits() { return {0, 0, 0}; }
    static int At(int h, int m, int s) { return (h * 60 + m) * 60 + s; }
    TempDir dir;
};

TEST_F(ExportWalk, RangesOverThreeMinutes) {
    // 10:58 and 10:59 whole minutes, 11:00 seconds 0 to 19; GOP 25 (one key frame a second).
    const std::vector<std::string> paths = {write(10, 58, {Seconds(0, 59), 0}), write(10, 59, {Seconds(0, 59), 1500}),
                                            write(11, 0, {Seconds(0, 19), 3000})};
    struct Case {
        const char* what;
        ExportRange range;
        std::string want;
    };
    const Case cases[] = {
        {"no limits", NoLimits(), "58 new 0-1499/1500 end | 59 1500-2999/1500 end | 0 3000-3499/500 end"},
        // the first record of the start second is its key frame: decoded once
        {"start 10:58:30", {At(10, 58, 30), 0, 0}, "58 new 750-1499/750 end | 59 1500-2999/1500 end | 0 3000-3499/500 end"},
        {"start and end across the hour", {At(10, 59, 30), At(11, 0, 10), 18},
         "58 new end | 59 2250-2999/750 end | 0 3000-3274/275 end"},
        {"end on another day applies no end", {At(10, 59, 30), At(11, 0, 10), 17},
         "58 new end | 59 2250-2999/750 end | 0 3000-3499/500 end"},
        {"end before start", {At(10, 59, 30), At(10, 58, 10), 18}, "58 new end | 59 end | 0 end"},
        {"start after every record", {At(12, 0, 0), 0, 0}, "58 new end | 59 end | 0 end"},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(paths, c.range), c.want) << c.what;
}

TEST_F(ExportWalk, StartSnapsBackToTheKeyFrameAtOrBeforeIt) {
    // GOP 50: key frames at even seconds only; a start at second 31 begins at 30's key frame.
    // A minute whose first key frame comes 1.5 s in: a start at second 0 waits for it.
    const std::string gop50 = write(10, 58, {Seconds(0, 59, 50), 0});
    const std::string lateKey = write(10, 59, {LateKey(), 1500});
    EXPECT_EQ(walk({gop50}, {At(10, 58, 31), 0, 0}), "58 new 750-1499/750 end");
    EXPECT_EQ(walk({gop50}, {At(10, 58, 30), 0, 0}), "58 new 750-1499/750 end");
    EXPECT_EQ(walk({lateKey}, {At(10, 59, 0), 0, 0}), "59 new 1537-2999/1463 end");
    // a minute that follows on from the one before decodes from its first record
    EXPECT_EQ(walk({gop50, lateKey}, NoLimits()), "58 new 0-1499/1500 end | 59 1500-2999/1500 end");
}

TEST_F(ExportWalk, FailedAndMissingFilesResumeAtAKeyFrame) {
    std::vector<Rec> gop50 = Seconds(0, 59, 50);
    std::vector<Rec> withAudio = Seconds(0, 1);
    withAudio.insert(withAudio.begin() + 3, Rec{0, false, true});
    withAudio.push_back({70});  // outside 0..59: skipped, uncounted
    Minute fourNoMark{Seconds(0, 0), 1500, false};
    fourNoMark.recs.resize(4);
    Minute fiveNoMark = fourNoMark;
    fiveNoMark.recs = Seconds(0, 0);
    fiveNoMark.recs.resize(5);
    Minute headerOnly{{}, 0};
    headerOnly.beginSec = -1;
    Minute badReserved{Seconds(0, 1), 0};
    Minute wider{Seconds(0, 59, 50), 3000};
    wider.width = 640;

    const std::string a = write(10, 0, {gop50, 0});
    const std::string b = write(10, 1, {LateKey(), 1500});
    const std::string c = write(10, 2, {LateKey(), 3000});
    const std::string audio = write(10, 3, {withAudio, 0});
    const std::string four = write(10, 4, fourNoMark);
    const std::string five = write(10, 5, fiveNoMark);
    const std::string empty = write(10, 6, headerOnly);
    std::string reserved = write(10, 7, badReserved);
    {
        std::vector<uint8_t> bytes = ReadBytes(reserved);
        Put32(bytes, 12, 25);
        WriteBytes(reserved, bytes);
    }
    const std::string wide = write(10, 8, wider);
    const std::string missing = minutePath(10, 9);
    const std::string shortFile = write(10, 10, {Seconds(0, 1), 0});
    std::filesystem::resize_file(shortFile, 300);
    const std::string folder = minutePath(10, 11);
    std::filesystem::create_directories(folder);
    const std::string badExtradata = write(10, 12, {Seconds(0, 1), 0});
    {
        std::vector<uint8_t> bytes = ReadBytes(badExtradata);
        Put32(bytes, 272 + 24, 0xFFFFFFFF);
        WriteBytes(badExtradata, bytes);
    }
    const std::string noRecordsFolder = dir.path + "/clips/18_12_2026/cam0/10/vid_13.zlm";

    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::string want;
    };
    const Case cases[] = {
        {"missing in the middle: the next minute waits for its first key frame (2 s in)", {a, missing, c},
         "0 new 0-1499/1500 end | 9 OPEN_VIDEO_FILE: Record file[/records/18_12_2026/cam0/10/vid_9.zlm] not exists "
         "| 2 3037-4499/1463 end"},
        {"the same minutes without the gap follow on", {a, c}, "0 new 0-1499/1500 end | 2 3000-4499/1500 end"},
        {"audio skipped, a second outside the minute skipped", {audio}, "3 new 0-49/50 end"},
        {"4 records without the mark fail", {a, four, b},
         "0 new 0-1499/1500 end | 4 1500-1503/4 failed | 1 1537-2999/1463 end"},
        {"5 records without the mark end quietly", {five, b}, "5 new 1500-1504/5 unmarked | 1 1537-2999/1463 end"},
        {"header-only", {empty, a},
         "6 OPEN_VIDEO_FILE: record file[/records/18_12_2026/cam0/10/vid_6.zlm] incorrect | 0 new 0-1499/1500 end"},
        {"bad reserved word; the next file gets a new decoder", {a, reserved, b},
         "0 new 0-1499/1500 end | 7 OPEN_VIDEO_FILE: record file[/records/18_12_2026/cam0/10/vid_7.zlm] incorrect "
         "| 1 new 1537-2999/1463 end"},
        {"another size rebuilds", {a, wide, b}, "0 new 0-1499/1500 end | 8 new 3000-4499/1500 end | 1 new 1537-2999/1463 end"},
        {"short, a folder, bad extradata, not records", {shortFile, folder, badExtradata, noRecordsFolder, b},
         "10 OPEN_VIDEO_FILE: Read record file[/records/18_12_2026/cam0/10/vid_10.zlm] fail | 11 OPEN_VIDEO_FILE: "
         "Open record file[/records/18_12_2026/cam0/10/vid_11.zlm] fail | 12 OPEN_VIDEO_FILE: Read record "
         "file[/records/18_12_2026/cam0/10/vid_12.zlm] fail: video extradata size invalid | format | 1 new 1537-2999/1463 end"},
    };
    for (const Case& k : cases) EXPECT_EQ(walk(k.paths, NoLimits()), k.want) << k.what;
}

TEST_F(ExportWalk, DamageAfterFiveRecordsEndsQuietlyAndTheNextMinuteWaits) {
    const std::string a = write(10, 0, {Seconds(0, 59, 50), 0});
    const std::string b = write(10, 1, {LateKey(), 1500});
    std::filesystem::resize_file(a, std::filesystem::file_size(a) - 130);
    EXPECT_EQ(walk({a, b}, NoLimits()), "0 new 0-1497/1498 damaged | 1 1537-2999/1463 end");
}

TEST(ExportRate, MeasuredFromThePushTicks) {
    struct Case {
        std::vector<int> deltas;  // of the records; negative: an audio record
        double want;
    };
    const Case cases[] = {
        {{40, 40, 40, 40}, 25.0},
        {{40, -20, 20, -20, 20}, 25.0},  // audio in between still counts toward the span
        {{250, 40, 40}, 25.0},           // the first record's distance lies before the span
        {{40}, 0.0},
        {{40, 0, 0}, 0.0},
        {{100, 100, 100, 100, 100}, 10.0},
    };
    for (const Case& c : cases) {
        FileRecordHeader h;
        h.beginSec = 0;
        std::vector<uint8_t> b = BuildHeaderPart(h, {}, {}, nullptr, {});
        for (int d : c.deltas) {
            RecordHeader r;
            r.deltaMs = d < 0 ? -d : d;
            r.recordType = d < 0 ? kRecordTypeAudio : kRecordTypeVideo;
            uint8_t img[kRecordHeaderSize];
            EncodeRecordHeader(r, img);
            b.insert(b.end(), img, img + kRecordHeaderSize);
        }
        RecordFileReader rd;
        ASSERT_EQ(rd.open_memory(b.data(), b.size()), ReadCode::Ok);
        EXPECT_DOUBLE_EQ(MeasureVideoRate(rd), c.want);
    }
}

}  // namespace
