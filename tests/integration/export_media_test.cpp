// Export of recorded minutes end to end: the client's operation and `zelmor export` on minute
// files the recorder wrote, each MP4 checked with ffprobe and ffmpeg, pictures told apart by
// their stripe numbers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "base/ClientRecords.h"
#include "platform/Platform.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "record/RecordFile.h"
#include "store/CameraProvider.h"
#include "support/DamagedRecordFiles.h"
#include "support/ExportSupport.h"
#include "support/LiveSupport.h"
#include "support/RecordDay.h"
#include "support/TempDir.h"

using Zelmor_ALPR_Core::ExportVideoInfoCS;
using Zelmor_ALPR_Core::ExportVideoResult;
using zt::RecordDay;
using zt::RecordDayOptions;

namespace {

// Exports recorded minutes to MP4 by two routes, in this process through zt::ExportRun and as a
// child process through zt::RunZelmor, and compares the result with the recordings. The expected
// side is worked out from the minute files and the day's picture numbers, the actual side from
// probing the MP4 and reading the stripe number of each picture. The fixture records one day for
// the whole suite, which tests only read; altered files are copies in a test's own folder. Times
// are passed as seconds of the day, which At computes: 10:58:30 is 39510.
constexpr int At(int h, int m, int s) { return (h * 60 + m) * 60 + s; }

// Options that are not parameters here keep their defaults. Gaps are pairs of seconds of the day,
// begin then end, as At gives them.
RecordDayOptions Day(int gop, int startMs = 0, RecordDayOptions::Audio audio = RecordDayOptions::Audio::None,
                     int bFrames = 0, std::vector<std::pair<int, int>> gaps = {}) {
    RecordDayOptions o;
    o.gop = gop;
    o.startMs = startMs;
    o.audio = audio;
    o.bFrames = bFrames;
    o.gaps = std::move(gaps);
    return o;
}

// Where a start second begins in a file: the key frame that the export snaps to.
int64_t StartOffset(const std::string& path, int sec) {
    record_file::RecordFileReader rd;
    // A file that cannot be opened gives -1, the same answer as one without a matching record, so
    // callers that need an offset have to check for it.
    if (rd.open(path, {true}) != record_file::ReadCode::Ok) return -1;
    record_file::Record r;
    // Looks for the first video record at or after the wanted second and then asks for the offset
    // of that record's own second. A start that falls where nothing was recorded therefore moves
    // on to the next recorded second.
    while (rd.next(r) == record_file::ReadCode::Ok)
        if (r.header.recordType == record_file::kRecordTypeVideo && r.header.sec >= sec)
            return rd.seek_offset_for_second(r.header.sec);
    return -1;
}

// The writer's file of a minute without video: a header with beginSec -1 and nothing else.
void WriteHeaderOnly(const std::string& path) {
    // The stream below does not create folders, so the hour's folder has to exist first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    uint8_t img[record_file::kFileHeaderSize];
    // The default header is encoded at its full size, so the file is not cut short; it merely
    // describes no video.
    record_file::EncodeFileHeader(record_file::FileRecordHeader(), img);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img), sizeof img);
}

// A negative number fails wherever it stands, and so does a repeat: 3, 4, 4 is not rising. An
// empty list passes, so a test that needs pictures has to check for them separately.
bool StrictlyRising(const std::vector<int>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] < 0 || (i > 0 && v[i] <= v[i - 1])) return false;
    return true;
}

// The last picture (in display order) pushed up to the end of a second.
int LastPictureUpTo(const RecordDay& day, int secondOfDay) {
    int last = -1;
    // 6250 pictures are 250 seconds at 25 a second, a little more than the four minutes from 10:58
    // to 11:01. The scan skips pictures with a negative second and runs to the end instead of
    // stopping at the first one that is too late.
    for (int n = 0; n < 25 * 250; ++n) {
        const int s = day.second_of_picture(n);
        if (s >= 0 && s <= secondOfDay) last = n;
    }
    return last;
}

// Takes the first match of the key, with or without spaces after the colon. A missing key gives
// -1, which no frame count or duration can equal, so the comparison in the caller fails.
double JsonNumber(const std::string& line, const std::string& key) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"" + key + "\":\\s*(-?[0-9.]+)"))) return std::stod(m[1]);
    return -1;
}

// Trailing newlines go first, or the last line would be empty: "a\nb\n" gives "b". Text without
// any other newline is returned whole.
std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// One day of GOP 25 minutes for the whole suite.
class ExportMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The settings come first, so that recording the day already runs with them.
        zt::UseTestSettings(logDir_->path(), false);
        dayDir_ = std::make_unique<TempDir>();
        day_ = std::make_unique<RecordDay>(dayDir_->path());
    }
    static void TearDownTestSuite() {
        // The day goes before the folder it was recorded into.
        day_.reset();
        dayDir_.reset();
    }
    void SetUp() override {
        // A day that could not be recorded skips each test with its reason instead of failing it.
        if (!day_->ok()) GTEST_SKIP() << day_->error();
    }
    static const RecordDay& day() { return *day_; }

    // Made when the program starts and not reset with the suite, so the folder named in the
    // settings outlives the tests here.
    inline static std::unique_ptr<TempDir> logDir_ = std::make_unique<TempDir>();
    inline static std::unique_ptr<TempDir> dayDir_;
    inline static std::unique_ptr<RecordDay> day_;
    // GoogleTest builds a new fixture object for each test, so every test gets a folder of its
    // own.
    TempDir tmp;
};

struct CommandCase {
    const char* name;
    RecordDayOptions options;
};

class ExportCommand : public ::testing::TestWithParam<CommandCase> {};

// 10:58:30 to 11:00:10 with the command's defaults: the files' size and frame rate, 2 Mbit/s.
TEST_P(ExportCommand, DefaultsAcrossTheHour) {
    TempDir tmp;
    // Each variant records its own day, because audio and B-frames are properties of the recording
    // and not of the export.
    RecordDay day(tmp.path(), GetParam().options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string out = tmp.file("range.mp4");
    const zt::CommandResult r =
        zt::RunZelmor("export '" + day.root() + "' --from 10:58:30 --to 11:00:10 --out '" + out + "'");
    ASSERT_EQ(r.code, 0) << r.err;

    const std::string m58 = day.file(10, 58), m59 = day.file(10, 59), m0 = day.file(11, 0);
    const int64_t start = StartOffset(m58, 30);
    ASSERT_GE(start, 0);
    // Without B-frames this is 30 seconds of 10:58, 60 of 10:59 and 11 of 11:00, as the end second
    // is included: 101 seconds at 25 pictures, or 2525.
    const long frames = zt::VideoRecords(m58, 0, 59, start) + zt::VideoRecords(m59) + zt::VideoRecords(m0, 0, 10);
    const zt::Mp4Facts f = zt::ProbeMp4(out);
    ASSERT_TRUE(f.probed);
    EXPECT_EQ(f.codec, "mpeg4");
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    EXPECT_EQ(f.frames, frames);
    // One picture per 1/25 s: the range's 101 s within a frame; with B-frames records are pushed
    // up to that many frames before their picture's time, and the end takes those of 11:00:10.
    EXPECT_NEAR(f.duration, frames / 25.0, 0.001);
    // A picture lasts 0.04 s, so the tolerance is 0.04 s without B-frames and 0.08 s with two. The
    // last term keeps rounding from failing a difference of exactly that size.
    EXPECT_NEAR(f.duration, 101.0, 0.04 * std::max(1, GetParam().options.bFrames) + 1e-6);
    EXPECT_EQ(f.title, "ZELMOR");
    EXPECT_FALSE(f.audio);
    EXPECT_EQ(f.decodeErrors, "");
    const std::vector<int> stripes = zt::Mp4Stripes(out);
    ASSERT_FALSE(stripes.empty());
    EXPECT_EQ(stripes.front(), zt::StripeOfKeyFrame(m58, start));
    // The count alone would not notice a range shifted by a few pictures; the first and last
    // stripe numbers pin both ends.
    EXPECT_EQ(stripes.back(), LastPictureUpTo(day, At(11, 0, 10)));

    // A progress line and an event per minute; the last line agrees with the file.
    for (const char* line : {"export: 1/3 10:58 ok", "export: 2/3 10:59 ok", "export: 3/3 11:00 ok"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    size_t events = 0;
    // Moving on by one after each hit is what ends the loop; otherwise the same hit would be found
    // again and again.
    for (size_t at = 0; (at = r.out.find("\"EXPORT_PROCESS\"", at)) != std::string::npos; ++at) ++events;
    EXPECT_EQ(events, 3u);
    const std::string last = LastLine(r.out);
    EXPECT_NE(last.find("\"success\": true"), std::string::npos) << last;
    EXPECT_NE(last.find("\"audio\": false"), std::string::npos) << last;
    // Whole numbers of this size are exact in a double, so the counts can be compared for
    // equality.
    EXPECT_EQ(JsonNumber(last, "frames"), static_cast<double>(f.frames)) << last;
    EXPECT_NEAR(JsonNumber(last, "duration"), f.duration, 0.001) << last;
}

INSTANTIATE_TEST_SUITE_P(Variants, ExportCommand,
                         ::testing::Values(CommandCase{"gop25", {}},
                                           CommandCase{"alaw", Day(25, 0, RecordDayOptions::Audio::Alaw)},
                                           CommandCase{"bframes", Day(25, 0, RecordDayOptions::Audio::None, 2)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The request's cases over the day's minutes and copies of them made odd.
TEST_F(ExportMedia, CasesOfPathsFilesAndRange) {
    const std::string m58 = day().file(10, 58), m59 = day().file(10, 59), m0 = day().file(11, 0),
                      m1 = day().file(11, 1);
    // The hour and minute in an event come from the path, so the copies keep the layout of day,
    // camera, hour and vid_ with the minute. The name without an underscore is reported as 00:00.
    const std::string odd = tmp.path() + "/records/18_12_2026/cam0";
    const std::string bookmark = tmp.path() + "/bookmarks/18_12_2026/cam0/10/vid_59.zlm";
    zt::CopyFile(m59, bookmark);
    const std::string noUnderscore = odd + "/10/vid59.zlm";
    zt::CopyFile(m59, noUnderscore);
    const std::string headerOnly = odd + "/10/vid_57.zlm";
    WriteHeaderOnly(headerOnly);
    // 11:00 cut after its fourth record: no last-record mark.
    const std::string four = odd + "/11/vid_0.zlm";
    {
        record_file::RecordFileReader rd;
        ASSERT_EQ(rd.open(m0), record_file::ReadCode::Ok);
        record_file::Record r;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(rd.next(r), record_file::ReadCode::Ok);
        zt::CopyFile(m0, four);
        // The position counts from the end of the header, so the header's length is added. The cut
        // falls right behind the fourth record and leaves no partial one.
        std::filesystem::resize_file(four, static_cast<uintmax_t>(rd.header_length() + rd.position()));
    }
    // 10:59 with another width in its header: another decoder, the same pictures.
    const std::string wider = odd + "/10/vid_59.zlm";
    zt::CopyFile(m59, wider);
    {
        // This mode changes bytes in place; opening the file for plain writing would empty it.
        std::FILE* f = std::fopen(wider.c_str(), "r+b");
        const int32_t w = 321;
        // The width field starts at byte 328 of the header, and only its four bytes are replaced.
        std::fseek(f, 272 + 56, SEEK_SET);
        std::fwrite(&w, 4, 1, f);
        std::fclose(f);
    }
    const std::string missing = odd + "/10/vid_56.zlm";

    const long all58 = zt::VideoRecords(m58), all59 = zt::VideoRecords(m59), all1 = zt::VideoRecords(m1);
    const int64_t at30 = StartOffset(m58, 30);
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        // Start and end are seconds of the day, and endDay is the day of the month the end belongs
        // to. All three at 0 export the files whole.
        int start, end, endDay;
        std::vector<std::string> events;
        long frames;
        int lastStripe = -1;  // -1: not checked
    };
    // In the fourth case 11:00 lies behind the end: it is still reported as ok but adds no
    // picture, leaving 30 + 41 seconds, or 1775 pictures. The file cut after four records is
    // reported as an error, yet its four pictures stay in the export.
    const Case cases[] = {
        {"records and bookmarks", {m58, bookmark}, 0, 0, 0, {"10:58 ok", "10:59 ok"}, all58 + all59},
        {"too short, no \"_\"", {"x.zl", noUnderscore, m58}, 0, 0, 0,
         {"00:00 OPEN_VIDEO_FILE: File[x.zl] incorrect format",
          "00:00 OPEN_VIDEO_FILE: File[" + noUnderscore + "] incorrect format", "10:58 ok"},
         all58},
        {"missing, header-only, four records", {m58, missing, headerOnly, four, m1}, 0, 0, 0,
         {"10:58 ok", "10:56 OPEN_VIDEO_FILE: Record file[" + missing + "] not exists",
          "10:57 OPEN_VIDEO_FILE: record file[" + headerOnly + "] incorrect",
          "11:00 OPEN_VIDEO_FILE: Read video frame error, file[" + four + "]", "11:01 ok"},
         all58 + 4 + all1},
        {"start 10:58:30, end 10:59:40 of the 18th", {m58, m59, m0}, At(10, 58, 30), At(10, 59, 40), 18,
         {"10:58 ok", "10:59 ok", "11:00 ok"}, zt::VideoRecords(m58, 0, 59, at30) + zt::VideoRecords(m59, 0, 40),
         LastPictureUpTo(day(), At(10, 59, 40))},
        {"an end on the 17th applies to none", {m58, m59}, 0, At(10, 58, 40), 17, {"10:58 ok", "10:59 ok"},
         all58 + all59, LastPictureUpTo(day(), At(10, 59, 59))},
        {"a rebuilt decoder loses nothing", {m58, wider, m0}, 0, 0, 0, {"10:58 ok", "10:59 ok", "11:00 ok"},
         all58 + all59 + zt::VideoRecords(m0), LastPictureUpTo(day(), At(11, 0, 59))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::ExportRun run;
        const std::string out = tmp.file("case.mp4");
        const ExportVideoResult r = run.go(zt::ExportRequest(c.paths, out, 160, 120, 25, 300000, c.start, c.end, c.endDay));
        // Files that cannot be used show up only in their events; the export as a whole still
        // succeeds with the rest.
        EXPECT_TRUE(r.IsSuccess) << r.ErrMessage.value_or("");
        EXPECT_EQ(run.file_results(), c.events);
        const zt::Mp4Facts f = zt::ProbeMp4(out);
        EXPECT_EQ(f.codec, "mpeg4");
        EXPECT_EQ(f.frames, c.frames);
        EXPECT_NEAR(f.duration, c.frames / 25.0, 0.001);
        EXPECT_FALSE(f.audio);
        EXPECT_EQ(f.decodeErrors, "");
        const std::vector<int> stripes = zt::Mp4Stripes(out);
        EXPECT_TRUE(StrictlyRising(stripes));
        // back() on an empty list is undefined, so the list is checked first.
        if (c.lastStripe >= 0 && !stripes.empty()) {
            EXPECT_EQ(stripes.back(), c.lastStripe);
        }
        // All cases write to the same name, and a file left over could be taken for the next
        // case's result.
        std::filesystem::remove(out);
    }
}

// 320x240, 25 fps, 500 kbit/s from 10:58:30: every recorded picture once, one per 1/25 s, across
// a decoder rebuild too (a rejected header between the minutes).
TEST_F(ExportMedia, ReencodingKeepsEveryPicture) {
    const std::string m58 = day().file(10, 58), m59 = day().file(10, 59);
    // Its place in the list of paths puts it between the two minutes, although its name says
    // minute 0.
    const std::string empty = tmp.path() + "/records/18_12_2026/cam0/10/vid_0.zlm";
    WriteHeaderOnly(empty);
    const int64_t at30 = StartOffset(m58, 30);
    // 30 seconds and 60 seconds at 25 pictures make 2250. Both lists must reach the same number,
    // so the header-only file may cost nothing.
    const long frames = zt::VideoRecords(m58, 0, 59, at30) + zt::VideoRecords(m59);
    for (const auto& paths : {std::vector<std::string>{m58, m59}, std::vector<std::string>{m58, empty, m59}}) {
        zt::ExportRun run;
        const std::string out = tmp.file("reencoded.mp4");
        const ExportVideoResult r = run.go(zt::ExportRequest(paths, out, 320, 240, 25, 500000, At(10, 58, 30)));
        ASSERT_TRUE(r.IsSuccess) << r.ErrMessage.value_or("");
        const zt::Mp4Facts f = zt::ProbeMp4(out);
        EXPECT_EQ(f.codec, "mpeg4");
        EXPECT_EQ(f.frames, frames) << paths.size() << " paths";
        EXPECT_NEAR(f.duration, frames / 25.0, 0.001);
        EXPECT_FALSE(f.audio);
        EXPECT_EQ(f.decodeErrors, "");
        const std::vector<int> stripes = zt::Mp4Stripes(out);
        ASSERT_FALSE(stripes.empty());
        // With a key frame every 25 pictures each second starts with one, so snapping to a key
        // frame does not move the start.
        EXPECT_EQ(stripes.front(), day().first_picture_of(At(10, 58, 30)));
        EXPECT_TRUE(StrictlyRising(stripes));
    }
}

TEST_F(ExportMedia, CancelAtTheFirstEventLeavesNothing) {
    zt::ExportRun run;
    run.on_event([&](const ClientObject&, int32_t, int32_t) {
        // Clearing the flag for this id is how an export is cancelled. It happens inside the event
        // of the first file, so the second must not be reported.
        GlobalProvider::cameraProvider->SetIsExporting(run.id(), false);
    });
    const std::string out = tmp.file("cancelled.mp4");
    const ExportVideoResult r =
        run.go(zt::ExportRequest({day().file(10, 58), day().file(10, 59), day().file(11, 0)}, out, 320, 240, 25, 500000));
    // Here a cancelled export counts as a success without an error text, whereas the command
    // reports it as not successful.
    EXPECT_TRUE(r.IsSuccess);
    EXPECT_FALSE(r.ErrMessage.has_value());
    EXPECT_EQ(run.file_results(), std::vector<std::string>{"10:58 ok"});
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A damaged 10:59 between good minutes whose groups run across the minute (GOP 50, key frames
// 1.5 s into the later minutes): its event, the export goes on at the next key frame, and every
// picture of the MP4 is whole.
TEST_F(ExportMedia, DamagedMinuteInTheMiddle) {
    TempDir dayDir;
    RecordDay late(dayDir.path(), Day(50, 1500));
    if (!late.ok()) GTEST_SKIP() << late.error();
    const std::string m58 = late.file(10, 58), m59 = late.file(10, 59), m0 = late.file(11, 0);
    std::ifstream in(m59, std::ios::binary);
    const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The damage is worked out from the layout of the intact bytes, and each case starts again
    // from a fresh copy of them.
    std::vector<zt::DamageCase> cases = zt::DamageCasesFor(zt::LayoutOf(good));
    // A fixed seed damages the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(181226);
    cases.push_back({"random bytes", [&rng](std::vector<uint8_t>& b) {
                         for (int i = 0; i < 40; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
                     },
                     record_file::ReadCode::Ok, zt::kUnchecked, record_file::ReadCode::Ok});
    // Keeping the name vid_59 makes the event say 10:59, while the recorded day stays intact.
    const std::string damaged = tmp.path() + "/records/18_12_2026/cam0/10/vid_59.zlm";
    std::filesystem::create_directories(std::filesystem::path(damaged).parent_path());
    for (const zt::DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.damage(b);
        {
            // The inner block closes the stream, so all bytes are in the file before the export
            // opens it.
            std::ofstream o(damaged, std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        zt::ExportRun run;
        const std::string out = tmp.file("damaged.mp4");
        const ExportVideoResult r =
            run.go(zt::ExportRequest({m58, damaged, m0}, out, 160, 120, 25, 300000, At(10, 58, 59), At(11, 0, 4), 18));
        EXPECT_TRUE(r.IsSuccess) << r.ErrMessage.value_or("");
        const std::vector<std::string> events = run.file_results();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0], "10:58 ok");
        // The text after the time depends on the kind of damage, so only the minute is compared.
        EXPECT_EQ(events[1].substr(0, 6), "10:59 ");
        EXPECT_EQ(events[2], "11:00 ok");
        EXPECT_EQ(zt::DecodeErrors(out), "");
        const std::vector<int> stripes = zt::Mp4Stripes(out);
        // Bytes changed inside pictures decode to damaged pictures of their own, up to the next key
        // frame; the table's damage only ever takes whole records away.
        if (c.records != zt::kUnchecked) {
            EXPECT_TRUE(StrictlyRising(stripes));
        }
        ASSERT_FALSE(stripes.empty());
        // Reaching the last picture of 11:00:04 shows that the export recovered and did not end at
        // the damage.
        EXPECT_EQ(stripes.back(), LastPictureUpTo(late, At(11, 0, 4)));
        std::filesystem::remove(out);
    }
}

// Outputs that cannot be written to the end: the export fails with its text and leaves no file.
TEST_F(ExportMedia, UnwritableOutputsLeaveNoFile) {
    const std::string root = day().root();
    const std::string range = "export '" + root + "' --from 10:58:00 --to 10:59:59 --size 320x240 --out ";
    // Readable by an unprivileged child: the day's folders and a log folder of its own.
    for (std::string p = root; p.size() > 1; p = std::filesystem::path(p).parent_path().string())
        std::filesystem::permissions(p, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    const std::string readOnly = tmp.file("readonly");
    std::filesystem::create_directories(readOnly);
    // This replaces the permissions instead of adding to them, so others may list the folder but
    // not write to it. Creating a file there fails with EACCES, which is 13 on Linux and appears
    // as -13 in the expected text.
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    const std::string childLog = tmp.file("childlog");
    std::filesystem::create_directories(childLog);
    std::filesystem::permissions(childLog, std::filesystem::perms::all);
    struct Case {
        const char* what;
        std::string prefix;
        std::string out;
        std::string error;
    };
    // Writing past the size limit raises SIGXFSZ, which ends a process by default. The child
    // inherits the ignored signal, so the write returns an error that the export can report.
    std::vector<Case> cases = {
        {"a file size limit", "ulimit -f 16; trap '' XFSZ;", tmp.file("limited.mp4"), "Save export video file fail!"},
    };
    // Without setpriv there is no way here to run as another user, and the case is left out.
    if (zt::Run("command -v setpriv >/dev/null") == 0)
        cases.push_back({"a read-only folder", "ZELMOR_BASE_DIR='" + childLog + "' setpriv --reuid=65534 --regid=65534 --clear-groups",
                         readOnly + "/out.mp4", "Open avio error, codec = mpeg4, ret = -13"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zt::CommandResult r = zt::RunZelmor(range + "'" + c.out + "'", c.prefix);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(LastLine(r.out).find("\"error\": \"" + c.error + "\""), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.out));
        // Only this case gets as far as writing pictures; the other already fails when the output
        // is opened, so it has no write error for a file.
        if (c.error == "Save export video file fail!") {
            EXPECT_NE(r.out.find("OPEN_VIDEO_FILE: Write video frame error, file["), std::string::npos) << r.out;
        }
    }

    // A full file system: 16 KiB of tmpfs (mounting needs root).
    const std::string small = tmp.file("small");
    std::filesystem::create_directories(small);
    // Where mounting is not possible the test returns instead of skipping, so the results of the
    // cases above still count.
    if (geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
        std::printf("a full file system not tried: mounting a tmpfs needs root\n");
        return;
    }
    // At 500 kbit/s, or 62,500 bytes a second, 16 KiB hold about a quarter of a second of video,
    // so two minutes cannot fit.
    zt::ExportRun run;
    const std::string out = small + "/full.mp4";
    const ExportVideoResult r =
        run.go(zt::ExportRequest({day().file(10, 58), day().file(10, 59)}, out, 320, 240, 25, 500000));
    EXPECT_FALSE(r.IsSuccess);
    EXPECT_EQ(r.ErrMessage.value_or(""), "Save export video file fail!");
    EXPECT_FALSE(std::filesystem::exists(out));
    const std::vector<std::string> events = run.file_results();
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, as the write error is what ends the export.
    EXPECT_NE(events.back().find("Write video frame error"), std::string::npos);
    ::umount(small.c_str());
}

// Ranges that hold no record: no picture, no file, exit 1.
TEST_F(ExportMedia, RangesWithoutRecords) {
    TempDir gapDir;
    RecordDay gapped(gapDir.path(), Day(25, 0, RecordDayOptions::Audio::None, 0, {{At(10, 59, 10), At(10, 59, 40)}}));
    if (!gapped.ok()) GTEST_SKIP() << gapped.error();
    struct Case {
        std::string root, from, to;
    };
    // Three ways to hold nothing: a time that was not recorded, an end before its start, and
    // 10:59:15 to 10:59:35 inside the gap from 10:59:10 to 10:59:40.
    const Case cases[] = {{day().root(), "09:00:00", "09:01:00"},
                          {day().root(), "10:59:00", "10:58:00"},
                          {gapped.root(), "10:59:15", "10:59:35"}};
    for (const Case& c : cases) {
        const std::string out = tmp.file("none.mp4");
        const zt::CommandResult r =
            zt::RunZelmor("export '" + c.root + "' --from " + c.from + " --to " + c.to + " --out '" + out + "'");
        // Code 1 marks an export that ran and failed; arguments that are refused give 2.
        EXPECT_EQ(r.code, 1) << c.from << r.err;
        EXPECT_NE(LastLine(r.out).find("\"error\": \"No video frame in the export range\""), std::string::npos)
            << c.from << r.out;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.from;
    }
}

TEST_F(ExportMedia, CommandRefusesBadArguments) {
    const std::string out = tmp.file("bad.mp4");
    const std::string root = day().root();
    struct Case {
        std::string args;
        const char* says;
    };
    // Apart from the second row each has a single fault, so the message can only be about that
    // one. The second has several and fixes which is reported first.
    const Case cases[] = {
        {"'" + tmp.path() + "' --from 10:58:00 --to 10:59:00 --out '" + out + "'", "DIR must lie below"},
        {"'" + tmp.path() + "' --from 10:58 --fps 0", "DIR must lie below"},  // the folder is checked first
        {"'" + root + "' --from 10:58:00 --to 10:59:00 --out '" + out + "' --fps 0", "--fps must be positive"},
        {"'" + root + "' --from 10:58:00 --to 10:59:00 --out '" + out + "' --fps -5", "--fps must be positive"},
        {"'" + root + "' --from 10:58:00 --to 10:59:00 --out '" + out + "' --size 0x240", "--size must be positive"},
        {"'" + root + "' --from 10:58:00 --to 10:59:00 --out '" + out + "' --bitrate -1", "--bitrate must be positive"},
        {"'" + root + "' --from 10:58 --to 10:59:00 --out '" + out + "'", "--from HH:MM:SS"},
        {"'" + root + "' --from 10:58:00 --to 10:59:00", "--out FILE.mp4 is missing"},
    };
    for (const Case& c : cases) {
        const zt::CommandResult r = zt::RunZelmor("export " + c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        // A refusal must come before the output is created.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Ctrl-C after the first file: the export stops, says so on its last line, exits 130, no file.
TEST_F(ExportMedia, InterruptCancelsTheCommand) {
    const std::string out = tmp.file("interrupted.mp4");
    const std::string bin = std::string(ZELMOR_TEST_BIN_DIR) + "/zelmor";
    // These strings are built before the fork, because allocating memory in the child of a process
    // with threads can deadlock.
    const std::string outFile = tmp.file("out"), errFile = tmp.file("err"), root = day().root();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0 && e >= 0 && dup2(o, 1) >= 0 && dup2(e, 2) >= 0)
            execl(bin.c_str(), "zelmor", "export", root.c_str(), "--from", "10:58:00", "--to", "11:01:59", "--bitrate",
                  "8M", "--out", out.c_str(), static_cast<char*>(nullptr));
        // Reached only when the setup or execl failed. Unlike exit, _exit does not run the test
        // program's exit handlers or flush its buffers a second time.
        _exit(127);
    }
    // Waiting for the first progress line makes the signal arrive while the export is running, not
    // while the program is still starting.
    const bool started = zt::WaitUntil(
        [&] { return zt::ReadText(tmp.file("err")).find("export: 1/4") != std::string::npos; }, 60000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // Checked only after the child was signalled and collected, so that a timeout does not leave
    // it behind.
    ASSERT_TRUE(started) << zt::ReadText(tmp.file("err"));
    const std::string err = zt::ReadText(tmp.file("err"));
    ASSERT_TRUE(WIFEXITED(status)) << err;
    // Both conditions are needed: an export that printed its last minute but was still interrupted
    // does not exit with 0 and goes on to the checks below.
    if (err.find("export: 4/4") != std::string::npos && WEXITSTATUS(status) == 0)
        GTEST_SKIP() << "the export ended before the interrupt arrived";
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    const std::string last = LastLine(zt::ReadText(tmp.file("out")));
    EXPECT_NE(last.find("\"cancelled\": true"), std::string::npos) << last;
    EXPECT_NE(last.find("\"success\": false"), std::string::npos) << last;
    EXPECT_NE(last.find("\"error\": null"), std::string::npos) << last;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Two exports of different ids at once give the pictures each gives alone.
TEST_F(ExportMedia, TwoExportsAtOnce) {
    // The two share the minute 10:59 but differ in size, bitrate and range, so pictures or
    // settings mixed between them would show in the stripes.
    const std::vector<ExportVideoInfoCS> requests = {
        zt::ExportRequest({day().file(10, 58), day().file(10, 59)}, tmp.file("a.mp4"), 320, 240, 25, 500000,
                          At(10, 58, 30)),
        zt::ExportRequest({day().file(10, 59), day().file(11, 0)}, tmp.file("b.mp4"), 160, 120, 25, 300000, 0,
                          At(11, 0, 20), 18)};
    std::vector<std::vector<int>> alone;
    for (const auto& q : requests) {
        zt::ExportRun run;
        ASSERT_TRUE(run.go(q).IsSuccess);
        alone.push_back(zt::Mp4Stripes(q.OutputVideoPath));
        // Removed so that the run side by side has to write the files again; otherwise the
        // comparison could read the earlier ones.
        std::filesystem::remove(q.OutputVideoPath);
    }
    std::vector<bool> ok(requests.size(), false);
    {
        // Events of both arrive on their own threads; neither run records them here.
        std::vector<std::thread> threads;
        for (size_t i = 0; i < requests.size(); ++i)
            threads.emplace_back([&, i] {
                ExportVideoInfoCS q = requests[i];
                // The exporting flag is kept by id, so each export needs its own; with a shared
                // one, the first to finish would clear it for the other.
                q.ExportId = "together-" + std::to_string(i);
                GlobalProvider::cameraProvider->SetIsExporting(q.ExportId, true);
                ok[i] = Zelmor_ALPR_Core::CameraWrapper::ExportVideo(0, q).IsSuccess;
                GlobalProvider::cameraProvider->SetIsExporting(q.ExportId, false);
            });
        for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_FALSE(alone[i].empty());
        EXPECT_EQ(zt::Mp4Stripes(requests[i].OutputVideoPath), alone[i]) << i;
    }
}

// A minute that `zelmor record` wrote from the local RTSP camera, exported by `zelmor export`.
TEST(ExportLive, RecordedMinuteOfTheRtspCamera) {
    zt::RtspServer server;
    if (!server.ok()) GTEST_SKIP() << "the local RTSP server does not run";
    // At least 10 seconds of the first minute: start in the next minute when this one nearly ended.
    if (platform::GetLocalTime().second >= 50)
        std::this_thread::sleep_for(std::chrono::seconds(61 - platform::GetLocalTime().second));
    // Read after the wait, which may cross midnight: at second 55 it takes 6 seconds and ends in
    // the next minute. The folder is named after this date.
    const platform::LocalDateTime now = platform::GetLocalTime();
    char day[16];
    std::snprintf(day, sizeof day, "%02d_%02d_%04d", now.day, now.month, now.year);
    TempDir tmp;
    // The export command refuses folders that do not lie in the expected place, so the recording
    // goes into the same layout as a recorded day.
    const std::string dir = tmp.path() + "/records/" + day + "/cam0";
    const zt::CommandResult rec =
        zt::RunZelmor("record '" + server.url("/h264") + "' --minutes 1 --out '" + dir + "'");
    ASSERT_EQ(rec.code, 0) << rec.err;
    std::smatch m;
    // Hour and minute come from the path that the recorder printed, not from the clock, which may
    // have moved on.
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("/([0-9]+)/vid_([0-9]+)\\.zlm"))) << rec.out;
    char hm[8];
    // File names carry no leading zeros, but --from and --to want HH:MM:SS, so minute 5 of hour 9
    // becomes 09:05.
    std::snprintf(hm, sizeof hm, "%02d:%02d", std::stoi(m[1]), std::stoi(m[2]));

    const std::string out = tmp.file("live.mp4");
    const zt::CommandResult r = zt::RunZelmor("export '" + dir + "' --from " + hm + ":00 --to " + hm + ":59 --out '" +
                                              out + "' --id live");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(r.err.find(std::string("export: 1/1 ") + hm + " ok"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"event\": \"EXPORT_PROCESS\""), std::string::npos) << r.out;
    const zt::Mp4Facts f = zt::ProbeMp4(out);
    ASSERT_TRUE(f.probed);
    EXPECT_EQ(f.codec, "mpeg4");
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    // The number of pictures depends on the second at which recording began, so only an empty
    // export is ruled out here; the exact count is compared with the command's own report below.
    EXPECT_GT(f.frames, 0);
    EXPECT_EQ(f.decodeErrors, "");
    const std::string last = LastLine(r.out);
    EXPECT_NE(last.find("\"success\": true"), std::string::npos) << last;
    EXPECT_EQ(JsonNumber(last, "frames"), static_cast<double>(f.frames)) << last;
    EXPECT_NEAR(JsonNumber(last, "duration"), f.duration, 0.001) << last;
    EXPECT_NE(last.find("\"audio\": false"), std::string::npos) << last;
}

}  // namespace
