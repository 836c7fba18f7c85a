// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// How long the items of one stage of plate recognition took (a batch's wait in the queue, the
// reading of a batch, a track copy's wait for the analysis): counts for benchmarks and
// diagnostics, safe to add to from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

// The steady clock in microseconds: the time stamps of the stage times.
inline uint64_t StageClockMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A snapshot of one stage: count, mean, median, 95th percentile and longest time, in ms. The
// percentiles are the upper edges of 10 ms steps (times past 20 s count as 20 s).
struct StageSummary {
    uint64_t count = 0;
    double meanMs = 0, medianMs = 0, p95Ms = 0, maxMs = 0;
};

class StageTimes {
public:
    static constexpr uint64_t kStepMicros = 10'000;
    static constexpr size_t kSteps = 2000;

    void add(uint64_t micros) {
        count_.fetch_add(1, std::memory_order_relaxed);
        sum_.fetch_add(micros, std::memory_order_relaxed);
        uint64_t longest = max_.load(std::memory_order_relaxed);
        while (micros > longest && !max_.compare_exchange_weak(longest, micros, std::memory_order_relaxed)) {
        }
        steps_[std::min<uint64_t>(micros / kStepMicros, kSteps - 1)].fetch_add(1, std::memory_order_relaxed);
    }

    void reset() {
        count_.store(0);
        sum_.store(0);
        max_.store(0);
        for (auto& s : steps_) s.store(0);
    }

    StageSummary summary() const {
        StageSummary s;
        s.count = count_.load();
        if (s.count == 0) return s;
        s.meanMs = static_cast<double>(sum_.load()) / 1e3 / static_cast<double>(s.count);
        s.maxMs = static_cast<double>(max_.load()) / 1e3;
        s.medianMs = quantile(0.5);
        s.p95Ms = quantile(0.95);
        return s;
    }

private:
    // The upper edge of the step that holds the q-th item.
    double quantile(double q) const {
        uint64_t total = 0;
        for (auto& s : steps_) total += s.load();
        if (total == 0) return 0;
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999));
        uint64_t seen = 0;
        for (size_t i = 0; i < kSteps; ++i) {
            seen += steps_[i].load();
            if (seen >= rank) return static_cast<double>((i + 1) * kStepMicros) / 1e3;
        }
        return static_cast<double>(kSteps * kStepMicros) / 1e3;
    }

    std::atomic<uint64_t> count_{0}, sum_{0}, max_{0};
    std::array<std::atomic<uint32_t>, kSteps> steps_{};
};
