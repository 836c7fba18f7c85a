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

const std::string kBin = ZELMOR_TEST_BIN_DIR;
constexpr int k1100 = 11 * 3600;

struct PlayRun {
    int rc = -1;
    std::string out, err;
};

PlayRun Play(const zt::TempDir& tmp, const std::string& args) {
    PlayRun r;
    const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
    r.rc = zt::Run("ZELMOR_BASE_DIR=" + tmp.path() + " SDL_AUDIODRIVER=dummy " + kBin + "/zelmor play " +
                               args + " >" + out + " 2>" + err);
    r.out = zt::ReadText(out);
    r.err = zt::ReadText(err);
    return r;
}

std::vector<int> Times(const std::string& out) {
    std::vector<int> t;
    const std::regex time("\"event\": \"UPDATE_PLAYBACK_TIME\", \"code\": 8, \"value1\": ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator(); ++it)
        t.push_back(std::stoi((*it)[1]));
    return t;
}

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
    EXPECT_EQ(t.front(), k1100 - 9);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], t[i - 1] + 1);
    EXPECT_GE(t.back(), k1100 + 5);
    EXPECT_NE(r.err.find("play: "), std::string::npos);

    // nothing to play there: exit 1, with the gap up to TO
    const PlayRun none = Play(tmp, day.root() + " --from 09:00:00 --to 09:00:03");
    EXPECT_EQ(none.rc, 1);
    ASSERT_EQ(Gaps(none.out).size(), 1u);
    EXPECT_NE(Gaps(none.out)[0].find("\"reason\": \"missing\""), std::string::npos);
}

// 10/vid_59 (or 11/vid_0) spoilt: a gap naming the file and why, then on from the next key frame.
struct GapCase {
    const char* name;
    RecordDayOptions options;
    const char* damage;  // a case of the damaged-file table for 10/vid_59; "" to remove it; "-" none
    const char* reason;
    int resumeAt;  // the second playback goes on at
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class PlayCommandGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(PlayCommandGap, ReportsTheGapAndGoesOn) {
    const GapCase& c = GetParam();
    zt::TempDir tmp;
    RecordDay day(tmp.file("day"), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string file = day.file(10, 59);
    if (std::string(c.damage).empty()) {
        std::filesystem::remove(file);
    } else if (std::string(c.damage) != "-") {
        std::vector<uint8_t> b;
        {
            std::ifstream in(file, std::ios::binary);
            b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        bool found = false;
        for (const zt::DamageCase& d : zt::DamageCasesFor(zt::LayoutOf(b)))
            if (d.what == std::string(c.damage)) {
                d.damage(b);
                found = true;
            }
        ASSERT_TRUE(found) << c.damage;
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    const PlayRun r = Play(tmp, day.root() + " --from 10:58:57 --to 11:00:05 --speed 8");
    EXPECT_EQ(r.rc, 0) << r.err;
    const std::vector<std::string> gaps = Gaps(r.out);
    ASSERT_EQ(gaps.size(), 1u) << r.out;
    const std::string gapFile = std::string(c.damage) == "-" ? day.file(11, 0) : file;
    EXPECT_NE(gaps[0].find("{\"path\": \"" + gapFile + "\", \"reason\": \"" + c.reason + "\"}"), std::string::npos)
        << gaps[0];
    EXPECT_NE(gaps[0].find("\"to\": " + std::to_string(c.resumeAt)), std::string::npos) << gaps[0];
    const std::vector<int> t = Times(r.out);
    ASSERT_FALSE(t.empty());
    EXPECT_GE(t.back(), k1100 + 5);
    EXPECT_NE(std::find(t.begin(), t.end(), c.resumeAt + 1), t.end());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayCommandGap,
    ::testing::Values(GapCase{"Missing", {}, "", "missing", k1100},
                      GapCase{"BadHeader", {}, "video extradata -1", "video extradata size invalid", k1100},
                      GapCase{"BadFirstRecord", {}, "record size -1", "record size invalid", k1100},
                      GapCase{"CutShort", {}, "inside the last payload", "record truncated", k1100},
                      GapCase{"NextMinuteStartsAtSecondTwo",
                              {25, 0, RecordDayOptions::Audio::None, 0, {{k1100, k1100 + 2}}}, "-",
                              "does not follow on", k1100 + 2}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
