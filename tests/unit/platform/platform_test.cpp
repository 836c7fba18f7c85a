/*
 * Exercises ticks, the replaceable clock, the re-entrant lock, the library loader and the folder
 * helpers, one test for each. The clock and the base folder are process-wide settings, so a test
 * that changes one sets it back to null or empty before it ends. Elapsed time is checked only from
 * below, so a slow machine does not fail it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/MyCriticalSection.h"
#include "platform/Platform.h"

TEST(Ticks, StartWellAboveZeroAndMoveForward) {
    uint64_t a = platform::GetTickCount64();
    platform::Sleep(5);
    uint64_t b = platform::GetTickCount64();
    EXPECT_GT(a, 1'000'000u);
    // Ticks are whole milliseconds, so 4 is accepted for a sleep of 5.
    EXPECT_GE(b, a + 4);
}

TEST(ManualClock, DrivesTicksAndLocalTimeAcrossMidnight) {
    platform::ManualClock clock(5000, {2026, 12, 31, 23, 59, 59, 900});
    platform::UseManualClock(&clock);
    EXPECT_EQ(platform::GetTickCount64(), 5000u);
    // 23:59:59.900 plus 200 ms is 00:00:00.100 on 1 January, so one step carries through to the
    // year.
    clock.advance(200);
    EXPECT_EQ(platform::GetTickCount64(), 5200u);
    auto t = platform::GetLocalTime();
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 100);
    // The clock is a local, so it must be unhooked before it goes out of scope.
    platform::UseManualClock(nullptr);
    EXPECT_GT(platform::GetTickCount64(), 1'000'000u);
}

TEST(MyCriticalSection, IsReentrantAndExcludesOtherThreads) {
    MyCriticalSection cs;
    int counter = 0;
    {
        SmartLocker outer(cs);
        SmartLocker inner(cs);  // same thread enters again
        ++counter;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                SmartLocker l(cs);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    // 1 from the nested entry plus 8 x 10000; a lost update would leave less.
    EXPECT_EQ(counter, 80001);
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
}

TEST(DynamicLibrary, RefusesRelativePathsAndReportsMissingFiles) {
    platform::DynamicLibrary lib;
    EXPECT_FALSE(lib.open("libm.so.6"));
    EXPECT_NE(lib.last_error().find("absolute"), std::string::npos);
    EXPECT_FALSE(lib.open("/nonexistent/libnothing.so"));
    EXPECT_FALSE(lib.last_error().empty());
    EXPECT_EQ(lib.symbol("x"), nullptr);
}

TEST(Folders, BaseFolderOverrideAndJoin) {
    platform::SetBaseFolder("/tmp/zelmor-base");
    // The closing slash is added to the folder given without one.
    EXPECT_EQ(platform::BaseFolder(), "/tmp/zelmor-base/");
    platform::SetBaseFolder("");
    EXPECT_EQ(platform::BaseFolder().back(), '/');
    EXPECT_EQ(platform::JoinPath("a/", "/b"), "a/b");
    EXPECT_EQ(platform::JoinPath("a", "b"), "a/b");
    EXPECT_FALSE(platform::CoreLibraryFolder().empty());
}
