#include "monitoring/rate_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

using Monitoring::RateHistory;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Samples once a second for `seconds` seconds, thread k hashing (k + 1) * perThread[k] a second;
// returns the counters reached.
std::vector<std::uint64_t> feed(RateHistory& history, std::int64_t& now,
                                std::vector<std::uint64_t> counters,
                                const std::vector<std::uint64_t>& perSecond, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        now += kSecond;
        for (std::size_t k = 0; k < counters.size(); ++k) {
            counters[k] += perSecond[k];
        }
        history.add(now, counters);
    }
    return counters;
}

TEST(RateHistory, EachWindowSeesOnlyItsOwnPast) {
    RateHistory history(15min, 60s);
    std::int64_t now = 100 * kSecond;
    history.add(now, {0, 0});
    // 14 minutes at 30 H/s, then 50 s at 130 H/s, then 10 s at 1030 H/s.
    std::vector<std::uint64_t> counters = feed(history, now, {0, 0}, {10, 20}, 14 * 60);
    counters = feed(history, now, counters, {50, 80}, 50);
    counters = feed(history, now, counters, {500, 530}, 10);

    EXPECT_DOUBLE_EQ(history.rate(10s), 1030.0);
    EXPECT_DOUBLE_EQ(history.rate(60s), (50 * 130.0 + 10 * 1030.0) / 60.0);
    // The whole run is exactly 15 minutes long.
    EXPECT_DOUBLE_EQ(history.rate(15min), (14 * 60 * 30.0 + 50 * 130.0 + 10 * 1030.0) / 900.0);
    // Per thread over the last 60 s.
    const std::vector<double> threads = history.perThreadRates();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_DOUBLE_EQ(threads[0], (50 * 50.0 + 10 * 500.0) / 60.0);
    EXPECT_DOUBLE_EQ(threads[1], (50 * 80.0 + 10 * 530.0) / 60.0);
}

TEST(RateHistory, AShortHistoryCoversWhatThereIsAndNothingDividesByZero) {
    RateHistory history(15min, 60s);
    EXPECT_EQ(history.rate(10s), 0.0);
    EXPECT_TRUE(history.perThreadRates().empty());
    history.add(5 * kSecond, {7});
    EXPECT_EQ(history.rate(10s), 0.0);
    EXPECT_TRUE(history.perThreadRates().empty());
    history.add(5 * kSecond, {9});  // same instant: no time has passed
    EXPECT_EQ(history.rate(10s), 0.0);
    history.add(8 * kSecond, {307});
    EXPECT_DOUBLE_EQ(history.rate(10s), 100.0);
    EXPECT_DOUBLE_EQ(history.rate(15min), 100.0);
    ASSERT_EQ(history.perThreadRates().size(), 1u);
    EXPECT_DOUBLE_EQ(history.perThreadRates()[0], 100.0);
}

TEST(RateHistory, IrregularSamplesUseTheNewestOneOldEnough) {
    RateHistory history(15min, 60s);
    history.add(0, {0});
    history.add(3 * kSecond, {300});
    history.add(11 * kSecond, {1100});  // 100 H/s so far
    history.add(13 * kSecond, {1500});  // then 200 H/s
    // The 10 s window reaches back to the sample at 3 s (the newest at least 10 s old).
    EXPECT_DOUBLE_EQ(history.rate(10s), 1200.0 / 10.0);
}

TEST(RateHistory, MemoryStaysBoundedAndOldPerThreadCountersAreDropped) {
    RateHistory history(15min, 60s);
    std::int64_t now = 0;
    history.add(now, std::vector<std::uint64_t>(256, 0));
    feed(history, now, std::vector<std::uint64_t>(256, 0), std::vector<std::uint64_t>(256, 1),
         3 * 3600);
    // About one sample per second of the longest window, not one per second of the run.
    EXPECT_LE(history.size(), 15u * 60u + 2u);
    EXPECT_GE(history.size(), 15u * 60u);
    EXPECT_DOUBLE_EQ(history.rate(15min), 256.0);
    const std::vector<double> threads = history.perThreadRates();
    ASSERT_EQ(threads.size(), 256u);
    EXPECT_DOUBLE_EQ(threads[255], 1.0);
}

TEST(RateHistory, AChangeOfThreadCountRestartsThePerThreadRates) {
    RateHistory history(15min, 60s);
    history.add(0, {0, 0});
    history.add(kSecond, {10, 10});
    history.add(2 * kSecond, {20, 20, 0});
    EXPECT_TRUE(history.perThreadRates().empty());
    history.add(3 * kSecond, {30, 30, 5});
    ASSERT_EQ(history.perThreadRates().size(), 3u);
    EXPECT_DOUBLE_EQ(history.perThreadRates()[2], 5.0);
}

}  // namespace
