// The threads that share the reading of one image.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReadPool.h"

using plate_engine::ReadPool;

namespace {

struct PoolCase {
    unsigned helpers;
    size_t items;
};

class ReadPoolItems : public ::testing::TestWithParam<PoolCase> {};

}  // namespace

// Every item runs exactly once, whatever the number of helpers and items.
TEST_P(ReadPoolItems, EachItemRunsOnce) {
    const PoolCase c = GetParam();
    ReadPool pool(c.helpers);
    std::vector<std::atomic<int>> runs(c.items);
    for (int round = 0; round < 3; ++round) {
        pool.forEach(c.items, [&](size_t k) { runs[k].fetch_add(1); });
        for (size_t k = 0; k < c.items; ++k) ASSERT_EQ(runs[k].load(), round + 1) << "item " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadPoolItems,
                         ::testing::Values(PoolCase{0, 0}, PoolCase{0, 5}, PoolCase{3, 0}, PoolCase{3, 1}, PoolCase{3, 2},
                                           PoolCase{3, 4}, PoolCase{3, 17}, PoolCase{1, 64}),
                         [](const ::testing::TestParamInfo<PoolCase>& i) {
                             return std::to_string(i.param.helpers) + "_helpers_" + std::to_string(i.param.items) + "_items";
                         });

// Items run side by side: each of four items waits until all four have started, which only
// happens when three helpers take items while the caller runs its own.
TEST(ReadPool, HelpersTakeItemsBesideTheCaller) {
    ReadPool pool(3);
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::set<std::thread::id> threads;
    bool allMet = true;
    pool.forEach(4, [&](size_t) {
        std::unique_lock<std::mutex> g(m);
        ++started;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        // A guard against a hang, not a measure of speed: serial items would wait here forever.
        if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return started == 4; })) allMet = false;
    });
    EXPECT_TRUE(allMet);
    EXPECT_EQ(threads.size(), 4u);
}

// Several callers at once: each call ends when its own items have ended, with its own results.
TEST(ReadPool, SeveralCallersAtOnce) {
    ReadPool pool(2);
    constexpr int kCallers = 6;
    std::vector<std::vector<int>> out(kCallers, std::vector<int>(50, 0));
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) pool.forEach(50, [&](size_t k) { out[c][k] += c; });
        });
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c)
        for (int v : out[c]) ASSERT_EQ(v, 20 * c);
}

// A failing item does not stop the others; the failure reaches the caller after all have ended,
// and the pool goes on serving.
TEST(ReadPool, AFailureReachesTheCallerAfterEveryItem) {
    ReadPool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.forEach(10,
                              [&](size_t k) {
                                  ran.fetch_add(1);
                                  if (k == 2) throw std::runtime_error("item failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 10);
    ran = 0;
    pool.forEach(10, [&](size_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 10);
}

#endif
