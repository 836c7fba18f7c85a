// `zelmor play` end to end over a day of record files: its usage errors, a plain run to TO, and the
// gaps it reports and plays past (missing, damaged and non-following minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/DamagedRecordFiles.h"
#include "support/LiveSupport.h"
#include "support/RecordDay.h"

using zt::RecordDay;
using zt::RecordDayOptions;

namespace {

// The directory is fixed when the test is compiled, so the tests run the zelmor binary built
// alongside them, whatever the working directory or PATH.
const std::string kBin = ZELMOR_TEST_BIN_DIR;
// Seconds since midnight, the unit of the time events and of a gap's "to": 11:00:00 is 39600.
constexpr int k1100 = 11 * 3600;

struct PlayRun {
    int rc = -1;
    std::string out, err;
};

// The shell splits args into words, so one string can carry several options, and a path with a
// space in it would break apart. The dummy SDL driver removes the need for a sound device. Both
// output files are overwritten by the next run in the same tmp, so their text is read into the
// result before returning.
PlayRun Play(const zt::TempDir& tmp, const std::string& args) {
    PlayRun r;
    const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
    r.rc = zt::Run("ZELMOR_BASE_DIR=" + tmp.path() + " SDL_AUDIODRIVER=dummy " + kBin + "/zelmor play " +
                               args + " >" + out + " 2>" + err);
    r.out = zt::ReadText(out);
    r.err = zt::ReadText(err);
    return r;
}

// Scans the whole output rather than single lines and keeps the order of printing, which lets
// callers check that seconds follow one another.
std::vector<int> Times(const std::string& out) {
    std::vector<int> t;
    const std::regex time("\"event\": \"UPDATE_PLAYBACK_TIME\", \"code\": 8, \"value1\": ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator(); ++it)
        t.push_back(std::stoi((*it)[1]));
    return t;
}

// Returns whole lines, so that a test can search one gap event for its path, reason and end
// together.
std::vector<std::string> Gaps(const std::string& out) {
    std::vector<std::string> g;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"PLAYBACK_GAP\"") != std::string::npos) g.push_back(line);
    return g;
}

TEST(PlayCommand, BadUsageExitsWithTwo) {
    zt::TempDir tmp;
    // In order: no folder, no --from, an hour past 23, a speed of zero, a speed that is no number,
    // a camera id above 99, an end before the start, an unknown option, and two folders.
    for (const char* args : {"", "/tmp", "/tmp --from 25:00:00", "/tmp --from 10:00:00 --speed 0",
                             "/tmp --from 10:00:00 --speed nan", "/tmp --from 10:00:00 --camera 100",
                             "/tmp --from 10:00:00 --to 09:00:00", "/tmp --from 10:00:00 --loud", "a b --from 10:00:00"}) {
        const PlayRun r = Play(tmp, args);
        EXPECT_EQ(r.rc, 2) << args;
        EXPECT_NE(r.err.find("usage: zelmor play"), std::string::npos) << args;
    }
}

TEST(PlayCommand, PlaysAcrossMinutesToTo) {
    zt::TempDir tmp;
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    const PlayRun r = Play(tmp, day.root() + " --from 10:59:50 --to 11:00:05 --speed 8");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(Gaps(r.out).empty()) << r.out;
    const std::vector<int> t = Times(r.out);
    ASSERT_FALSE(t.empty());
    // The first time reported is one second past the start: from 10:59:50 (39590) it is 39591.
    EXPECT_EQ(t.front(), k1100 - 9);
    // Steps of exactly one also cover the change of file at 11:00:00: no second is repeated or
    // skipped there.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], t[i - 1] + 1);
    EXPECT_GE(t.back(), k1100 + 5);
    EXPECT_NE(r.out.find("\"event\": \"UPDATE_CAMERA_RESOLUTION\", \"code\": 7, \"value1\": 0, \"value2\": 2, "
                         "\"data1\": {\"Width\": 320, \"Height\": 240}"),
              std::string::npos)
        << r.out.substr(0, 400);
    EXPECT_NE(r.err.find("play: "), std::string::npos);

    // nothing to play there: exit 1, with the gap up to TO
    const PlayRun none = Play(tmp, day.root() + " --from 09:00:00 --to 09:00:03");
    EXPECT_EQ(none.rc, 1);
    // Must stop the test on failure, since the next check indexes the first gap.
    ASSERT_EQ(Gaps(none.out).size(), 1u);
    EXPECT_NE(Gaps(none.out)[0].find("\"reason\": \"missing\""), std::string::npos);
}

// A minute missing, or one that starts late: a gap naming the file and why, then on from the next
// key frame.
struct GapCase {
    const char* name;
    RecordDayOptions options;
    bool remove10_59;  // 10/vid_59 is removed; else 11/vid_0 is the file at fault
    const char* reason;
    // As a second of the day; it is also the end expected of the gap.
    int resumeAt;  // the second playback goes on at
};
// GoogleTest finds this by argument type, so it has to stay in the namespace of GapCase; without
// it a failure would print the raw bytes of the case.
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class PlayCommandGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(PlayCommandGap, ReportsTheGapAndGoesOn) {
    const GapCase& c = GetParam();
    zt::TempDir tmp;
    RecordDay day(tmp.file("day"), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    if (c.remove10_59) std::filesystem::remove(day.file(10, 59));
    // Starts in 10:58, so that playback is already running when it meets the fault, whether that
    // is at 10:59 or at 11:00.
    const PlayRun r = Play(tmp, day.root() + " --from 10:58:57 --to 11:00:05 --speed 8");
    EXPECT_EQ(r.rc, 0) << r.err;
    const std::vector<std::string> gaps = Gaps(r.out);
    ASSERT_EQ(gaps.size(), 1u) << r.out;
    const std::string gapFile = c.remove10_59 ? day.file(10, 59) : day.file(11, 0);
    // The closing brace is part of the search, so the reason has to match in full and not just at
    // its start.
    EXPECT_NE(gaps[0].find("{\"path\": \"" + gapFile + "\", \"reason\": \"" + c.reason + "\"}"), std::string::npos)
        << gaps[0];
    EXPECT_NE(gaps[0].find("\"to\": " + std::to_string(c.resumeAt)), std::string::npos) << gaps[0];
    const std::vector<int> t = Times(r.out);
    ASSERT_FALSE(t.empty());
    EXPECT_GE(t.back(), k1100 + 5);
    // The resumed playback also reports its start plus one: 39601 after the missing minute, 39603
    // after the late one.
    EXPECT_NE(std::find(t.begin(), t.end(), c.resumeAt + 1), t.end());
}

// The late minute leaves out the seconds from 39600 up to but not including 39602, so its first
// picture is at 11:00:02.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayCommandGap,
    ::testing::Values(GapCase{"Missing", {}, true, "missing", k1100},
                      GapCase{"NextMinuteStartsAtSecondTwo",
                              {25, 0, RecordDayOptions::Audio::None, 0, {{k1100, k1100 + 2}}}, false,
                              "does not follow on", k1100 + 2}),
    [](const auto& i) { return std::string(i.param.name); });

// Every way of damaging a minute (the damaged-file table on the real 10/vid_59): a gap naming the
// file and the reader's code text, and playback on in 11/vid_0; a minute the reader copes with
// plays without a gap.
TEST(PlayCommand, EveryDamagedMinuteIsReportedAndPlayedPast) {
    zt::TempDir tmp;
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    std::vector<uint8_t> good;
    {
        std::ifstream in(day.file(10, 59), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const zt::DamageCase& d : zt::DamageCasesFor(zt::LayoutOf(good))) {
        SCOPED_TRACE(d.what);
        // Each case damages a fresh copy of the intact bytes, so damage does not add up from case
        // to case.
        std::vector<uint8_t> b = good;
        d.damage(b);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the player starts. Truncating matters when the damaged bytes are fewer than those
        // of the case before, whose tail would otherwise remain.
        std::ofstream(day.file(10, 59), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        // About 65 recorded seconds at speed 64 keep each case to roughly a second of pacing.
        const PlayRun r = Play(tmp, day.root() + " --from 10:58:58 --to 11:00:03 --speed 64");
        EXPECT_EQ(r.rc, 0) << r.err;
        const std::vector<int> t = Times(r.out);
        ASSERT_FALSE(t.empty());
        EXPECT_GE(t.back(), k1100 + 3);
        const std::vector<std::string> gaps = Gaps(r.out);
        // All three must hold for a run without a gap. A case that opens and reads to End but
        // yields fewer records goes on to the checks below, with the text of End as its reason.
        if (d.open == record_file::ReadCode::Ok && d.end == record_file::ReadCode::End && d.records == zt::kAllRecords) {
            EXPECT_TRUE(gaps.empty()) << r.out;
            continue;
        }
        // A failure to open comes first, because the end code only describes reading a file that
        // did open.
        const record_file::ReadCode code = d.open != record_file::ReadCode::Ok ? d.open : d.end;
        ASSERT_EQ(gaps.size(), 1u) << r.out;
        EXPECT_NE(gaps[0].find("{\"path\": \"" + day.file(10, 59) + "\", \"reason\": \"" +
                               record_file::ReadCodeText(code) + "\"}"),
                  std::string::npos)
            << gaps[0];
    }
}

}  // namespace
