// The stage times that the benchmarks read: counts, mean, percentiles and the longest time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "alpr/StageTimes.h"

namespace {

struct Spread {
    const char* name;
    std::vector<uint64_t> micros;
    double mean, median, p95, max;  // ms; percentiles at the upper edge of their 10 ms step
};

class StageTimesSpread : public ::testing::TestWithParam<Spread> {};

}  // namespace

TEST_P(StageTimesSpread, Summary) {
    const Spread& c = GetParam();
    StageTimes t;
    for (uint64_t us : c.micros) t.add(us);
    const StageSummary s = t.summary();
    EXPECT_EQ(s.count, c.micros.size());
    EXPECT_DOUBLE_EQ(s.meanMs, c.mean);
    EXPECT_DOUBLE_EQ(s.medianMs, c.median);
    EXPECT_DOUBLE_EQ(s.p95Ms, c.p95);
    EXPECT_DOUBLE_EQ(s.maxMs, c.max);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, StageTimesSpread,
    ::testing::Values(Spread{"none", {}, 0, 0, 0, 0},
                      Spread{"one", {15'000}, 15, 20, 20, 15},
                      // Twenty items: the median is the 10th, the 95th percentile the 19th.
                      Spread{"twenty",
                             {1'000, 2'000, 3'000, 4'000, 5'000, 6'000, 7'000, 8'000, 9'000, 45'000,
                              51'000, 52'000, 53'000, 54'000, 55'000, 56'000, 57'000, 58'000, 95'000, 900'000},
                             1521.0 / 20, 50, 100, 900},
                      // Past the last step, items count in the last one.
                      Spread{"beyond", {5'000, 30'000'000}, 15'002.5, 10, 20'000, 30'000}),
    [](const ::testing::TestParamInfo<Spread>& i) { return std::string(i.param.name); });

TEST(StageTimes, AddedFromSeveralThreadsAndReset) {
    StageTimes t;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 1000; ++i) t.add(static_cast<uint64_t>(k) * 10'000);
        });
    for (auto& th : threads) th.join();
    StageSummary s = t.summary();
    EXPECT_EQ(s.count, 4000u);
    EXPECT_DOUBLE_EQ(s.maxMs, 30);
    EXPECT_DOUBLE_EQ(s.meanMs, 15);
    t.reset();
    s = t.summary();
    EXPECT_EQ(s.count, 0u);
    EXPECT_DOUBLE_EQ(s.maxMs, 0);
}
