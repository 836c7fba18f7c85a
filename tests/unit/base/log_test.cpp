#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "support/TempDir.h"

using GlobalVedi::VediFunctions;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetBaseFolder(dir.path());
        VediFunctions::ResetLogPath();
    }
    void TearDown() override {
        platform::UseManualClock(nullptr);
        platform::SetBaseFolder("");
        VediFunctions::ResetLogPath();
    }
    std::string dayFile(const char* day) const { return dir.path() + "/logs/" + day + "/live_view_log.txt"; }
    TempDir dir;
};

TEST_F(LogTest, FirstEntryCreatesFoldersAndUsesTheEntryFormat) {
    platform::ManualClock clock(1000, {2026, 12, 18, 9, 5, 7, 42});
    platform::UseManualClock(&clock);
    VediFunctions::WriteLiveViewLog2("cam1: connected", "C:\\src\\live\\Player.cpp", 120);
    VediFunctions::WriteLiveViewLog("plain", "Camera.cpp", 7);
    VediFunctions::WriteLiveViewLog("unix", "/home/x/core/live/Camera.cpp", 8);
    EXPECT_EQ(ReadAll(dayFile("18_12_2026")),
              "TIME: 09:05:07.042 - FILE: Player.cpp - LINE: 120\n cam1: connected\n\r\n"
              "TIME: 09:05:07.042 - FILE: Camera.cpp - LINE: 7\n plain\n\r\n"
              "TIME: 09:05:07.042 - FILE: Camera.cpp - LINE: 8\n unix\n\r\n");
}

TEST_F(LogTest, PathIsWorkedOutAgainOnlyWhenTheHourChanges) {
    platform::ManualClock clock(1000, {2026, 12, 18, 23, 59, 59, 900});
    platform::UseManualClock(&clock);
    ZLOG("before midnight");
    clock.advance(200);  // 00:00:00.100 the next day: another hour, another folder
    ZLOG("after midnight");
    EXPECT_NE(ReadAll(dayFile("18_12_2026")).find("before midnight"), std::string::npos);
    EXPECT_NE(ReadAll(dayFile("19_12_2026")).find("after midnight"), std::string::npos);

    // Same hour of the next day with nothing in between: still the earlier day's file.
    clock.set_local_time({2026, 12, 20, 0, 30, 0, 0});
    ZLOG("next day same hour");
    EXPECT_NE(ReadAll(dayFile("19_12_2026")).find("next day same hour"), std::string::npos);
    EXPECT_FALSE(fs::exists(dayFile("20_12_2026")));
}

TEST_F(LogTest, UnwritableBaseFolderDropsEntriesAndRetries) {
    if (geteuid() == 0) {
        // root writes through permission bits; use a base folder that is a file instead.
        std::ofstream(dir.file("blocker")) << "x";
        platform::SetBaseFolder(dir.file("blocker"));
    } else {
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_NO_THROW(ZLOG("lost"));
    EXPECT_TRUE(VediFunctions::CurrentLogPath().empty());
    fs::permissions(dir.path(), fs::perms::owner_all);
    platform::SetBaseFolder(dir.path());
    ZLOG("kept");
    EXPECT_NE(ReadAll(VediFunctions::CurrentLogPath()).find("kept"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersGiveWholeEntries) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) ZLOG("writer " + std::to_string(t) + " entry " + std::to_string(i) + " " + std::string(100, 'a' + t));
        });
    for (auto& th : threads) th.join();
    std::string text = ReadAll(VediFunctions::CurrentLogPath());
    std::regex entry(R"(TIME: \d\d:\d\d:\d\d\.\d\d\d - FILE: log_test\.cpp - LINE: \d+\n writer (\d) entry (\d+) ([a-h])+\n\r\n)");
    int count = 0;
    std::vector<int> next(kThreads, 0);
    auto begin = std::sregex_iterator(text.begin(), text.end(), entry);
    size_t covered = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        int w = std::stoi((*it)[1]);
        EXPECT_EQ(std::stoi((*it)[2]), next[w]++);  // each writer's entries in its own order
        EXPECT_EQ((*it)[3].str()[0], 'a' + w);
        covered += it->length();
        ++count;
    }
    EXPECT_EQ(count, kThreads * kEach);
    EXPECT_EQ(covered, text.size());  // nothing but whole entries
}

}  // namespace
