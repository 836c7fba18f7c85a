// The files side of playback over real minutes: names, the follow-on test, the seek for a second,
// the priming range of the minute before, and stepping past records that name no second.
#include <gtest/gtest.h>

#include <filesystem>

#include "RecordTestUtil.h"
#include "record/PlaybackFiles.h"
#include "support/RecordDay.h"
#include "support/TempDir.h"

using namespace record_file;
using zt::RecordDay;
using zt::RecordDayOptions;

namespace {

constexpr int kHour10 = 10 * 3600;
constexpr int kHour11 = 11 * 3600;

TEST(PlaybackFiles, NamesFitOrAreRefused) {
    std::string name;
    EXPECT_TRUE(PlaybackFileName("/rec/cam0", 10, 59, name));
    EXPECT_EQ(name, "/rec/cam0/10/vid_59.zlm");
    // "/10/vid_59.zlm" adds 14 bytes: 245 + 14 fills the 260 bytes with the terminator
    EXPECT_TRUE(PlaybackFileName(std::string(245, 'a').c_str(), 10, 59, name));
    EXPECT_EQ(name.size(), 259u);
    EXPECT_FALSE(PlaybackFileName(std::string(246, 'a').c_str(), 10, 59, name));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(PlaybackFileName(nullptr, 10, 59, name));

    PlaybackFiles pf;
    EXPECT_EQ(pf.open_current(std::string(300, 'a').c_str(), 10, 59), PlaybackOpen::Missing);
    EXPECT_TRUE(pf.name_too_long());
    EXPECT_EQ(pf.open_current("/nonexistent", 10, 59), PlaybackOpen::Missing);
    EXPECT_FALSE(pf.name_too_long());

    struct Case {
        int h, m;
        bool has;
        int ph, pm;
    };
    for (const Case& c : {Case{10, 0, true, 9, 59}, Case{11, 30, true, 11, 29}, Case{0, 0, false, 0, 0}}) {
        int ph = -9, pm = -9;
        EXPECT_EQ(PreviousMinute(c.h, c.m, ph, pm), c.has) << c.h << ":" << c.m;
        if (c.has) {
            EXPECT_EQ(std::make_pair(ph, pm), std::make_pair(c.ph, c.pm)) << c.h << ":" << c.m;
        }
    }
}

TEST(PlaybackFiles, HeaderOnlyAndDamagedHeadersFail) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/10");
    FileRecordHeader h;  // beginSec -1: written while no key frame came
    rectest::WriteBytes(dir.path() + "/10/vid_1.zlm", BuildHeaderPart(h, {}, {}, nullptr, {}));
    rectest::WriteBytes(dir.path() + "/10/vid_2.zlm", {1, 2, 3});
    PlaybackFiles pf;
    EXPECT_EQ(pf.open_current(dir.path().c_str(), 10, 1), PlaybackOpen::Failure);
    EXPECT_EQ(pf.current_code(), ReadCode::Ok);
    EXPECT_EQ(pf.open_current(dir.path().c_str(), 10, 2), PlaybackOpen::Failure);
    EXPECT_EQ(pf.current_code(), ReadCode::ShortHeader);
    EXPECT_EQ(pf.current_name(), dir.path() + "/10/vid_2.zlm");
}

// Minutes that follow on or do not: the first video second decides, not where the last run began.
TEST(PlaybackFiles, FollowOnByTheFirstVideoSecond) {
    TempDir dir;
    RecordDayOptions o;
    // 11:00 has seconds 0-20 and 25-59; 11:01 starts at second 2
    o.gaps = {{kHour11 + 21, kHour11 + 25}, {kHour11 + 60, kHour11 + 62}};
    RecordDay day(dir.path(), o);
    if (!day.ok()) GTEST_SKIP() << day.error();
    PlaybackFiles pf;
    ASSERT_EQ(pf.open_current(day.root().c_str(), 11, 0), PlaybackOpen::Ok);
    EXPECT_EQ(pf.current().header().beginSec, 25);
    EXPECT_TRUE(pf.follows_on());
    EXPECT_EQ(pf.current().position(), 0);
    ASSERT_EQ(pf.open_current(day.root().c_str(), 11, 1), PlaybackOpen::Ok);
    EXPECT_FALSE(pf.follows_on());
    ASSERT_EQ(pf.open_current(day.root().c_str(), 10, 59), PlaybackOpen::Ok);
    EXPECT_TRUE(pf.follows_on());
}

// Groups of 50 pictures from 10:58:01.5: key frames at odd seconds and a half. A second's entry is
// the key frame its first picture decodes from (second 31's is 29.5), the first key second's its own.
class PlaybackFilesGop50 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        day_ = new RecordDay(dir_->path(), RecordDayOptions{50, 1500, RecordDayOptions::Audio::None, 0, {}});
    }
    static void TearDownTestSuite() {
        delete day_;
        delete dir_;
    }
    void SetUp() override {
        if (!day_->ok()) GTEST_SKIP() << day_->error();
    }
    static TempDir* dir_;
    static RecordDay* day_;
};
TempDir* PlaybackFilesGop50::dir_ = nullptr;
RecordDay* PlaybackFilesGop50::day_ = nullptr;

TEST_F(PlaybackFilesGop50, SeekFindsTheKeyFrameAtOrBeforeTheSecond) {
    PlaybackFiles pf;
    ASSERT_EQ(pf.open_current(day_->root().c_str(), 10, 59), PlaybackOpen::Ok);
    struct Case {
        int second;
        PlaybackFiles::Seek seek;
        int keySecond;  // second of the first record read
    };
    for (const Case& c : {Case{32, PlaybackFiles::Seek::Found, 31}, Case{31, PlaybackFiles::Seek::Found, 29},
                          Case{1, PlaybackFiles::Seek::Found, 1}, Case{0, PlaybackFiles::Seek::Prime, 0},
                          Case{60, PlaybackFiles::Seek::Nothing, 0}, Case{-1, PlaybackFiles::Seek::Nothing, 0}}) {
        ASSERT_EQ(pf.seek_for_second(c.second), c.seek) << c.second;
        if (c.seek == PlaybackFiles::Seek::Nothing) continue;
        PlaybackRecord r;
        ASSERT_EQ(pf.next(r), ReadCode::Ok);
        EXPECT_EQ(r.record.header.sec, c.keySecond) << c.second;
        EXPECT_EQ(r.record.header.packet.flags == 1, c.seek == PlaybackFiles::Seek::Found) << c.second;
    }
}

// Priming starts at the entry of the last second that has one: second 59's, the key frame at 57.5.
TEST_F(PlaybackFilesGop50, PrimingRangeIsTheLastEntryOfTheMinuteBefore) {
    PlaybackFiles pf;
    ASSERT_EQ(pf.open_current(day_->root().c_str(), 11, 0), PlaybackOpen::Ok);
    int ph, pm;
    ASSERT_TRUE(PreviousMinute(11, 0, ph, pm));
    ASSERT_EQ(pf.open_previous(day_->root().c_str(), ph, pm), PlaybackOpen::Ok);
    ASSERT_TRUE(pf.seek_priming_range());
    PlaybackRecord r;
    int records = 0, first = -1;
    while (pf.next_previous(r) == ReadCode::Ok) {
        if (records++ == 0) {
            first = r.record.header.sec;
            EXPECT_EQ(r.record.header.packet.flags, 1);
        }
        if (r.last) break;
    }
    EXPECT_EQ(first, 57);
    EXPECT_TRUE(r.last);
    EXPECT_EQ(records, 63);  // 57.5 to the end of the minute, 40 ms apart
    // the minute before 10:58 is missing: nothing to prime from
    ASSERT_EQ(pf.open_current(day_->root().c_str(), 10, 58), PlaybackOpen::Ok);
    EXPECT_EQ(pf.open_previous(day_->root().c_str(), 10, 57), PlaybackOpen::Missing);
    EXPECT_FALSE(pf.seek_priming_range());
}

TEST_F(PlaybackFilesGop50, PreviousMinuteWithOtherVideoIsNotUsed) {
    TempDir other;
    std::filesystem::create_directories(other.path() + "/10");
    std::vector<uint8_t> b = rectest::ReadBytes(day_->file(10, 59));
    rectest::Put32(b, 272 + 56, 640);  // width
    rectest::WriteBytes(other.path() + "/10/vid_59.zlm", b);
    PlaybackFiles pf;
    ASSERT_EQ(pf.open_current(day_->root().c_str(), 11, 0), PlaybackOpen::Ok);
    EXPECT_EQ(pf.open_previous(other.path().c_str(), 10, 59), PlaybackOpen::Failure);
    EXPECT_FALSE(pf.seek_priming_range());
}

// A video record naming second 75 is passed over (and noted), the one after it played.
TEST_F(PlaybackFilesGop50, RecordsOutsideTheMinuteArePassedOver) {
    std::vector<uint8_t> b = rectest::ReadBytes(day_->file(10, 59));
    RecordFileReader rd;
    ASSERT_EQ(rd.open_memory(b.data(), b.size()), ReadCode::Ok);
    Record first, second;
    ASSERT_EQ(rd.next(first), ReadCode::Ok);
    ASSERT_EQ(rd.next(second), ReadCode::Ok);
    rectest::Put32(b, static_cast<size_t>(rd.header_length() + second.offset), 75);  // sec of the second record
    PlaybackFiles pf;
    ASSERT_EQ(pf.open_current_memory(b.data(), b.size()), PlaybackOpen::Ok);
    PlaybackRecord r;
    ASSERT_EQ(pf.next(r), ReadCode::Ok);
    EXPECT_FALSE(pf.bad_second_seen());
    ASSERT_EQ(pf.next(r), ReadCode::Ok);
    EXPECT_TRUE(pf.bad_second_seen());
    EXPECT_FALSE(r.unusable);
    EXPECT_EQ(r.record.header.frameIndex, 2);
}

}  // namespace
