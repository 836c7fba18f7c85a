// Playback of record files end to end through the client operations: positioning, priming, the
// move from minute to minute, the ends of playback, damaged minutes, pacing by speed, windows, and
// the stop, update and exit requests from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "client/CameraWrapper.h"
#include "live/Camera.h"
#include "live/Playback.h"
#include "platform/Platform.h"
#include "record/RecordFile.h"
#include "support/DamagedRecordFiles.h"
#include "support/LiveSupport.h"
#include "support/RecordDay.h"

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::PlaybackCameraInfoCS;
using zt::RecordDay;
using zt::RecordDayOptions;

namespace {

constexpr int k1059 = (10 * 60 + 59) * 60;
constexpr int k1100 = 11 * 3600;

struct Seen {
    int cam, second, stripe;
};

// What the frame observer and the sleep observer were told, on which thread.
struct Observed {
    std::mutex m;
    std::vector<Seen> frames;
    std::thread::id loop;
    std::vector<std::pair<std::thread::id, uint32_t>> sleeps;
};
Observed g_seen;

void OnFrame(int32_t cam, int32_t second, const AVFrame* f) {
    std::lock_guard<std::mutex> g(g_seen.m);
    g_seen.loop = std::this_thread::get_id();
    g_seen.frames.push_back({cam, second, RecordDay::ReadStripe(f)});
}
void OnSleep(uint32_t ms) {
    std::lock_guard<std::mutex> g(g_seen.m);
    g_seen.sleeps.emplace_back(std::this_thread::get_id(), ms);
}

std::vector<Seen> Frames() {
    std::lock_guard<std::mutex> g(g_seen.m);
    return g_seen.frames;
}
// The pauses of the playback loop longer than the 1 ms of a record that waits for nothing.
std::vector<uint32_t> LoopPauses() {
    std::lock_guard<std::mutex> g(g_seen.m);
    std::vector<uint32_t> r;
    for (const auto& [t, ms] : g_seen.sleeps)
        if (t == g_seen.loop && ms > 1) r.push_back(ms);
    return r;
}

PlaybackCameraInfoCS Info(const std::string& root, int second, float speed = 1.0f, bool seek = true) {
    PlaybackCameraInfoCS i;
    i.playbackTimeSeconds = second;
    i.speed = speed;
    i.isNeedSeekgFrame = seek;
    i.recordPath = root;
    return i;
}

// A copy of a day's hour folders that a test may change.
std::string CopyOf(const RecordDay& day, const std::string& folder) {
    std::filesystem::copy(day.root(), folder, std::filesystem::copy_options::recursive);
    return folder;
}

// Gives the n-th record (from 1) from second's key frame of a minute file another deltaMs.
bool SetDeltaMs(const std::string& path, int second, int n, int32_t deltaMs) {
    record_file::RecordFileReader rd;
    if (rd.open(path) != record_file::ReadCode::Ok || rd.seek(rd.key_frame_offset(second)) != record_file::ReadCode::Ok)
        return false;
    record_file::Record r;
    for (int i = 0; i < n; ++i)
        if (rd.next(r) != record_file::ReadCode::Ok) return false;
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(rd.header_length() + r.offset + 8);
    io.write(reinterpret_cast<const char*>(&deltaMs), 4);
    return static_cast<bool>(io);
}

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        zt::UseTestSettings(tmp.path(), false);
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
        {
            std::lock_guard<std::mutex> g(g_seen.m);
            g_seen.frames.clear();
            g_seen.sleeps.clear();
            g_seen.loop = {};
        }
        Playback::SetFrameObserver(&OnFrame);
    }
    void TearDown() override {
        CameraWrapper::Exit();
        Playback::SetFrameObserver(nullptr);
        platform::SetSleepObserver(nullptr);
        platform::UseManualClock(nullptr);
    }
    // Plays on a thread of its own as a client does; the future ends when StartPlayback returns.
    static std::future<void> Start(const PlaybackCameraInfoCS& info, uint64_t window = 0, int cam = 0) {
        return std::async(std::launch::async, [=] { CameraWrapper::StartPlayback(cam, info, window); });
    }
    static bool Returns(std::future<void>& f, int ms = 30000) {
        return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    static bool WaitFrames(size_t n, int ms = 30000) {
        return zt::WaitUntil([n] { return Frames().size() >= n; }, ms);
    }
    // The playback events of camera cam: LOAD (0/1), RES, TIME with their values.
    std::vector<zt::Event> PlaybackEvents(int cam = 0) const {
        std::vector<zt::Event> r;
        for (const zt::Event& e : events.events()) {
            if ((e.msg == LOAD_PLAYBACK_DATA && e.v2 == cam) || (e.msg == UPDATE_CAMERA_RESOLUTION && e.v1 == cam) ||
                e.msg == UPDATE_PLAYBACK_TIME)
                r.push_back(e);
        }
        return r;
    }
    std::vector<int> Times() const {
        std::vector<int> r;
        for (const zt::Event& e : PlaybackEvents())
            if (e.msg == UPDATE_PLAYBACK_TIME) r.push_back(e.v1);
        return r;
    }
    zt::TempDir tmp;
    zt::EventRecorder events;
    platform::ManualClock frozen;  // installed by the tests that pace on a clock standing still
};

// Positioning: the first picture shown is the target second's first record, with nothing earlier.
struct SeekCase {
    const char* name;
    RecordDayOptions options;
    int target;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class PlaybackSeek : public PlaybackTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(PlaybackSeek, FirstPictureIsTheTargetSecondsFirstRecord) {
    const SeekCase& c = GetParam();
    RecordDay day(tmp.file("day"), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    auto f = Start(Info(day.root(), c.target, 8.0f));
    ASSERT_TRUE(events.wait_for(UPDATE_PLAYBACK_TIME, c.target + 2, 1, 30000));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    const std::vector<Seen> seen = Frames();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().second, c.target);
    EXPECT_EQ(seen.front().stripe, day.first_picture_of(c.target));
    for (const Seen& s : seen) EXPECT_GE(s.second, c.target);  // nothing earlier, nothing primed
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].stripe, seen[i - 1].stripe + 1) << i;

    const std::vector<zt::Event> ev = PlaybackEvents();
    ASSERT_GE(ev.size(), 5u);
    EXPECT_EQ(ev[0].msg, LOAD_PLAYBACK_DATA);
    EXPECT_EQ(ev[0].v1, 0);
    EXPECT_EQ(ev[1].msg, UPDATE_CAMERA_RESOLUTION);
    EXPECT_EQ(ev[1].v2, 2);
    EXPECT_EQ(ev[2].msg, LOAD_PLAYBACK_DATA);
    EXPECT_EQ(ev[2].v1, 1);
    EXPECT_EQ(ev[3].msg, UPDATE_PLAYBACK_TIME);
    EXPECT_EQ(ev[3].v1, c.target + 1);
    EXPECT_EQ(ev.back().msg, LOAD_PLAYBACK_DATA);
    EXPECT_EQ(ev.back().v1, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Days, PlaybackSeek,
    ::testing::Values(SeekCase{"Gop25", {}, k1059 + 30},
                      SeekCase{"Gop50KeyHalfASecondBefore", {50, 1500, RecordDayOptions::Audio::None, 0, {}}, k1059 + 32},
                      // 11:00's records up to 01.5 continue 10:59's last group: primed from 10/vid_59
                      SeekCase{"Gop50PrimedFromTheMinuteBefore", {50, 1500, RecordDayOptions::Audio::None, 0, {}}, k1100},
                      SeekCase{"WithAudio", {25, 0, RecordDayOptions::Audio::Aac, 0, {}}, k1059 + 30}),
    [](const auto& i) { return std::string(i.param.name); });

// From 10:59:50 into 11:00: one resolution event, one decoder, the seconds one after the other and
// the pictures one after the other.
struct FollowCase {
    const char* name;
    RecordDayOptions options;
};
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class PlaybackFollowOn : public PlaybackTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(PlaybackFollowOn, NextMinuteContinuesWithoutARebuild) {
    const FollowCase& c = GetParam();
    RecordDay day(tmp.file("day"), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    const int until = k1100 + 30;
    auto f = Start(Info(day.root(), k1059 + 50, 16.0f));
    ASSERT_TRUE(events.wait_for(UPDATE_PLAYBACK_TIME, until, 1, 60000)) << "playback ended early";
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    EXPECT_EQ(events.count(UPDATE_CAMERA_RESOLUTION, 0), 1);
    ASSERT_NE(camera->playback(0), nullptr);
    EXPECT_EQ(camera->playback(0)->decoder_builds(), 1u);

    std::vector<int> times = Times();
    ASSERT_FALSE(times.empty());
    int expected = k1059 + 51;
    for (int t : times) {
        while (day.first_picture_of(expected) == -1 && expected < until) ++expected;  // a hole in the minute
        EXPECT_EQ(t, expected);
        ++expected;
    }
    const std::vector<Seen> seen = Frames();
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].second != seen[i - 1].second && day.first_picture_of(seen[i - 1].second + 1) == -1) continue;
        EXPECT_EQ(seen[i].stripe, seen[i - 1].stripe + 1) << "at " << seen[i].second;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Days, PlaybackFollowOn,
    ::testing::Values(FollowCase{"Gop25", {}},
                      // its last run of seconds starts at 25: it follows on all the same
                      FollowCase{"NextMinuteWithAHole", {25, 0, RecordDayOptions::Audio::None, 0, {{k1100 + 21, k1100 + 25}}}},
                      FollowCase{"BFrames", {25, 0, RecordDayOptions::Audio::None, 2, {}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A next minute under other video parameters follows on with a decoder of its own and a new
// resolution event.
TEST_F(PlaybackTest, OtherVideoParametersRebuildTheDecoder) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string root = CopyOf(day, tmp.file("copy"));
    {
        // the stream carries its size itself: a different size in the header decodes all the same
        std::fstream io(root + "/11/vid_0.zlm", std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(272 + 56);
        const int32_t width = 640;
        io.write(reinterpret_cast<const char*>(&width), 4);
    }
    auto f = Start(Info(root, k1059 + 55, 16.0f));
    ASSERT_TRUE(events.wait_for(UPDATE_PLAYBACK_TIME, k1100 + 5, 1, 60000)) << "playback ended early";
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    EXPECT_EQ(events.count(UPDATE_CAMERA_RESOLUTION, 0), 2);
    EXPECT_EQ(camera->playback(0)->decoder_builds(), 2u);
    bool drawnAfter = false;
    for (const Seen& s : Frames()) drawnAfter = drawnAfter || (s.second >= k1100 && s.stripe == day.first_picture_of(s.second));
    EXPECT_TRUE(drawnAfter);
}

// Video records that name a second outside the minute are passed over, with one line for the file.
TEST_F(PlaybackTest, RecordsOutsideTheMinuteArePassedOver) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string root = CopyOf(day, tmp.file("copy"));
    const std::string file = root + "/10/vid_59.zlm";
    {
        record_file::RecordFileReader rd;
        ASSERT_EQ(rd.open(file), record_file::ReadCode::Ok);
        ASSERT_EQ(rd.seek(rd.key_frame_offset(30)), record_file::ReadCode::Ok);
        record_file::Record r;
        std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(rd.next(r), record_file::ReadCode::Ok);
            if (i < 2) continue;  // the third and fourth name second 75
            io.seekp(rd.header_length() + r.offset);
            const int32_t sec = 75;
            io.write(reinterpret_cast<const char*>(&sec), 4);
        }
    }
    auto f = Start(Info(root, k1059 + 30, 8.0f));
    ASSERT_TRUE(events.wait_for(UPDATE_PLAYBACK_TIME, k1059 + 32, 1, 30000));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    for (const Seen& s : Frames()) EXPECT_LT(s.second, k1100);
    const std::string log = zt::ReadLog();
    const std::string line = "playback file [" + file + "] camera 0: video records outside the minute's seconds passed over";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}

// Without the index seek nothing is drawn until the next minute's file is reached.
TEST_F(PlaybackTest, WithoutTheIndexSeekDrawingWaitsForTheNextMinute) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    auto f = Start(Info(day.root(), k1059 + 55, 64.0f, false));
    ASSERT_TRUE(WaitFrames(5, 60000));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    const std::vector<Seen> seen = Frames();
    EXPECT_EQ(seen.front().second, k1100);
    EXPECT_EQ(seen.front().stripe, day.first_picture_of(k1100));
}

// Playback ends on its own after the current minute: LOAD 1 last, and StartPlayback returns.
struct EndCase {
    const char* name;
    RecordDayOptions options;
    std::function<void(const std::string& root)> change;
    int start;
    int lastTime;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PlaybackEnds : public PlaybackTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PlaybackEnds, AfterTheMinuteThatNothingFollows) {
    const EndCase& c = GetParam();
    RecordDay day(tmp.file("day"), c.options);
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string root = CopyOf(day, tmp.file("copy"));
    c.change(root);
    auto f = Start(Info(root, c.start, 16.0f));
    ASSERT_TRUE(Returns(f, 60000));
    const std::vector<zt::Event> ev = PlaybackEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().msg, LOAD_PLAYBACK_DATA);
    EXPECT_EQ(ev.back().v1, 1);
    const std::vector<int> times = Times();
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.back(), c.lastTime);
}

const auto kRemove11_0 = [](const std::string& root) { std::filesystem::remove(root + "/11/vid_0.zlm"); };
const auto kHeaderOnly11_0 = [](const std::string& root) {
    record_file::FileRecordHeader h;
    std::vector<uint8_t> b = record_file::BuildHeaderPart(h, {}, {}, nullptr, {});
    std::ofstream(root + "/11/vid_0.zlm", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
};
const auto kLastOfTheDay = [](const std::string& root) {
    std::filesystem::create_directories(root + "/23");
    std::filesystem::copy_file(root + "/10/vid_59.zlm", root + "/23/vid_59.zlm");
};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackEnds,
    ::testing::Values(EndCase{"NextMinuteMissing", {}, kRemove11_0, k1059 + 55, k1059 + 59},
                      EndCase{"NextMinuteStartsAtSecondTwo",
                              {25, 0, RecordDayOptions::Audio::None, 0, {{k1100, k1100 + 2}}},
                              [](const std::string&) {}, k1059 + 55, k1059 + 59},
                      EndCase{"NextMinuteHeaderOnly", {}, kHeaderOnly11_0, k1059 + 55, k1059 + 59},
                      EndCase{"EndOfTheDay", {}, kLastOfTheDay, 23 * 3600 + 59 * 60 + 55, 86399}),
    [](const auto& i) { return std::string(i.param.name); });

// Every way of damaging a minute, and random bytes, as 10/vid_59: playback ends in order within
// that minute with a line naming the file and what is wrong, or plays on where the reader copes.
TEST_F(PlaybackTest, DamagedMinutesEndInOrder) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    std::ifstream in(day.file(10, 59), std::ios::binary);
    const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<zt::DamageCase> cases = zt::DamageCasesFor(zt::LayoutOf(good));
    std::mt19937 rng(20261218);
    std::vector<uint8_t> random(good.size() / 4);
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
    cases.push_back({"random bytes", [random](std::vector<uint8_t>& b) { b = random; },
                     record_file::ReadCode::BadVideoExtradata, 0, record_file::ReadCode::NotOpen});
    int n = 0;
    for (const zt::DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = tmp.file("case" + std::to_string(n++));
        std::filesystem::create_directories(root + "/10");
        std::filesystem::copy_file(day.file(10, 58), root + "/10/vid_58.zlm");
        std::vector<uint8_t> b = good;
        c.damage(b);
        std::ofstream(root + "/10/vid_59.zlm", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        const size_t before = events.events().size();
        auto f = Start(Info(root, k1059, 200.0f));
        ASSERT_TRUE(Returns(f, 60000));
        const bool readable = c.open == record_file::ReadCode::Ok && c.end == record_file::ReadCode::End;
        const std::vector<zt::Event> all = events.events();
        ASSERT_GT(all.size(), before);
        EXPECT_EQ(all.back().msg, LOAD_PLAYBACK_DATA);
        EXPECT_EQ(all.back().v1, 1);
        if (readable) continue;  // plays to its end; 11/vid_0 is missing here
        const std::string log = zt::ReadLog();
        const std::string file = root + "/10/vid_59.zlm";
        if (std::string(c.what) != "random bytes") {
            const record_file::ReadCode code = c.open != record_file::ReadCode::Ok ? c.open : c.end;
            EXPECT_NE(log.find("playback file [" + file + "] camera 0: " + record_file::ReadCodeText(code)),
                      std::string::npos);
        } else {
            EXPECT_NE(log.find("playback file [" + file + "] camera 0: "), std::string::npos);
        }
    }
}

// Pauses per video record by the speed, on a clock that stands still: exactly the recorded 40 ms
// divided by the speed, with or without audio records between; speeds that are none play at 1.
struct SpeedCase {
    const char* name;
    float speed;
    RecordDayOptions::Audio audio;
    uint32_t pause;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class PlaybackSpeed : public PlaybackTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(PlaybackSpeed, PausePerVideoRecord) {
    const SpeedCase& c = GetParam();
    RecordDay day(tmp.file("day"), RecordDayOptions{25, 0, c.audio, 0, {}});
    if (!day.ok()) GTEST_SKIP() << day.error();
    platform::UseManualClock(&frozen);
    platform::SetSleepObserver(&OnSleep);
    auto f = Start(Info(day.root(), k1059 + 30, c.speed));
    ASSERT_TRUE(WaitFrames(12));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    const std::vector<uint32_t> pauses = LoopPauses();
    ASSERT_GE(pauses.size(), 10u);
    for (uint32_t p : pauses) EXPECT_EQ(p, c.pause);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, PlaybackSpeed,
    ::testing::Values(SpeedCase{"One", 1.0f, RecordDayOptions::Audio::None, 40},
                      SpeedCase{"Two", 2.0f, RecordDayOptions::Audio::None, 20},
                      SpeedCase{"Four", 4.0f, RecordDayOptions::Audio::None, 10},
                      SpeedCase{"Half", 0.5f, RecordDayOptions::Audio::None, 80},
                      SpeedCase{"OneWithAlaw", 1.0f, RecordDayOptions::Audio::Alaw, 40},
                      SpeedCase{"FourWithAlaw", 4.0f, RecordDayOptions::Audio::Alaw, 10},
                      SpeedCase{"HalfWithAac", 0.5f, RecordDayOptions::Audio::Aac, 80},
                      SpeedCase{"Zero", 0.0f, RecordDayOptions::Audio::None, 40},
                      SpeedCase{"Negative", -1.0f, RecordDayOptions::Audio::None, 40},
                      SpeedCase{"NotANumber", std::nanf(""), RecordDayOptions::Audio::None, 40}),
    [](const auto& i) { return std::string(i.param.name); });

// A record 250 ms after the one before pauses in 100 ms slices; a new speed takes the next pause,
// and speeds that are none are ignored.
TEST_F(PlaybackTest, LongPausesAreSlicedAndSpeedChangesTakeTheNextPause) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string root = CopyOf(day, tmp.file("copy"));
    // the fourth video record of 10:59:30 comes 250 ms after the one before
    ASSERT_TRUE(SetDeltaMs(root + "/10/vid_59.zlm", 30, 4, 250));
    platform::UseManualClock(&frozen);
    platform::SetSleepObserver(&OnSleep);
    auto f = Start(Info(root, k1059 + 30));
    ASSERT_TRUE(WaitFrames(6));
    CameraWrapper::UpdatePlaybackSpeed(0, 2.0f);
    const size_t changedAt = LoopPauses().size();
    for (float none : {0.0f, -1.0f, std::nanf("")}) CameraWrapper::UpdatePlaybackSpeed(0, none);
    ASSERT_TRUE(WaitFrames(16));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    const std::vector<uint32_t> p = LoopPauses();
    ASSERT_GE(p.size(), changedAt + 6);
    // the target record is drawn with the one after it in one pass: that one's pause, the third's,
    // then the 250 ms one in slices
    EXPECT_EQ(std::vector<uint32_t>(p.begin(), p.begin() + 5), (std::vector<uint32_t>{40, 40, 100, 100, 50}));
    // one pause may have been computed before the change took
    for (size_t i = changedAt + 1; i < p.size(); ++i) EXPECT_EQ(p[i], 20u) << i;
}

TEST_F(PlaybackTest, StopInALongPauseEndsPlaybackAtTheNextSlice) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    const std::string root = CopyOf(day, tmp.file("copy"));
    // the second video record of 10:59:30 comes a minute after the first
    ASSERT_TRUE(SetDeltaMs(root + "/10/vid_59.zlm", 30, 2, 60000));
    auto f = Start(Info(root, k1059 + 30));
    ASSERT_TRUE(WaitFrames(2));
    CameraWrapper::StopPlayback(0);
    // well before the minute's pause would have ended
    ASSERT_TRUE(Returns(f, 5000));
    EXPECT_EQ(Frames().size(), 2u);
    EXPECT_EQ(PlaybackEvents().back().v1, 1);
}

TEST_F(PlaybackTest, OneLoopAtATimeAndExitEndsIt) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    auto first = Start(Info(day.root(), k1059 + 30));
    ASSERT_TRUE(WaitFrames(3));
    auto second = Start(Info(day.root(), k1059 + 10));
    ASSERT_TRUE(Returns(second, 5000));
    EXPECT_FALSE(Returns(first, 0));
    EXPECT_NE(zt::ReadLog().find("play() camera 0: a playback loop runs already, request ignored"), std::string::npos);
    for (const Seen& s : Frames()) EXPECT_GE(s.second, k1059 + 30);
    CameraWrapper::Exit();
    ASSERT_TRUE(Returns(first, 5000));
    EXPECT_EQ(PlaybackEvents().back().v1, 1);
}

// Requests that are refused or end at once, without a picture.
TEST_F(PlaybackTest, RequestsOutsideTheLimitsDoNothingOrEndAtOnce) {
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    CameraWrapper::StartPlayback(100, Info(day.root(), k1059), 0);
    CameraWrapper::StartPlayback(-1, Info(day.root(), k1059), 0);
    CameraWrapper::StartPlayback(0, Info(std::string(300, 'a'), k1059), 0);
    EXPECT_TRUE(PlaybackEvents(0).empty());
    EXPECT_TRUE(PlaybackEvents(100).empty());
    EXPECT_TRUE(PlaybackEvents(-1).empty());
    const std::string log = zt::ReadLog();
    EXPECT_NE(log.find("playback: camera id -1 is outside 0..99, ignored"), std::string::npos);
    EXPECT_NE(log.find("StartPlayback: record path of 300 bytes does not fit 259, refused"), std::string::npos);

    CameraWrapper::StartPlayback(0, Info(day.root(), 90000), 0);
    const std::vector<zt::Event> ev = PlaybackEvents(0);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].v1, 0);
    EXPECT_EQ(ev[1].v1, 1);
    EXPECT_NE(zt::ReadLog().find("playback time 90000 is no second of the day"), std::string::npos);
    EXPECT_TRUE(Frames().empty());
}

// Into an X window: its pixels show the picture last observed; an update while idle shows the
// picture of the new position once and returns; a window destroyed while playing ends playback.
TEST_F(PlaybackTest, DrawsIntoTheWindow) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    RecordDay day(tmp.file("day"), {});
    if (!day.ok()) GTEST_SKIP() << day.error();
    auto window = std::make_unique<zt::XWindow>(RecordDay::kWidth, RecordDay::kHeight);
    auto windowStripe = [&window] {
        return RecordDay::ReadStripe(RecordDay::kWidth, RecordDay::kHeight, [&window](int x, int y) {
            uint32_t rgb = 0;
            window->pixel(x, y, rgb);
            return static_cast<int>(((rgb >> 16) & 0xFF) * 299 + ((rgb >> 8) & 0xFF) * 587 + (rgb & 0xFF) * 114) / 1000;
        });
    };

    CameraWrapper::UpdatePlayback(0, Info(day.root(), k1059 + 20), window->id());
    std::vector<Seen> seen = Frames();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].stripe, day.first_picture_of(k1059 + 20));
    EXPECT_TRUE(zt::WaitUntil([&] { return windowStripe() == seen[0].stripe; }, 5000)) << windowStripe();

    auto f = Start(Info(day.root(), k1059 + 30), window->id());
    ASSERT_TRUE(WaitFrames(10));
    CameraWrapper::StopPlayback(0);
    ASSERT_TRUE(Returns(f));
    seen = Frames();
    EXPECT_TRUE(zt::WaitUntil([&] { return windowStripe() == seen.back().stripe; }, 5000)) << windowStripe();

    auto g = Start(Info(day.root(), k1059 + 30), window->id());
    ASSERT_TRUE(WaitFrames(seen.size() + 5));
    window.reset();
    ASSERT_TRUE(Returns(g));
    EXPECT_EQ(PlaybackEvents().back().v1, 1);
}

}  // namespace
