#include "mining/retry_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace Mining;

namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(RetryBackoff, PausesDoubleWithJitterUpToTheCapAndResetToTheBase) {
    const RetryBackoffSettings settings{100 * kMs, 1000 * kMs, 10'000 * kMs};
    // The ceiling of the n-th pause: 100, 200, 400, 800, then 1000 ms for good.
    const std::int64_t ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000};
    std::set<std::int64_t> seventh;
    for (int rig = 0; rig < 50; ++rig) {
        RetryBackoff backoff(settings);
        for (int n = 0; n < 10; ++n) {
            const std::int64_t ceiling = ceilings[n] * kMs;
            const std::int64_t delay = backoff.nextDelayNs();
            EXPECT_LE(delay, ceiling) << "pause " << n;
            EXPECT_GE(delay, std::max(settings.baseNs, ceiling / 2)) << "pause " << n;
            if (n == 6) {
                seventh.insert(delay);
            }
        }
        EXPECT_EQ(backoff.consecutiveFailures(), 10u);
        backoff.reset();
        EXPECT_EQ(backoff.nextDelayNs(), settings.baseNs);
    }
    // Rigs hit by the same outage do not come back in step.
    EXPECT_GT(seventh.size(), 10u);
}

TEST(RetryBackoff, RetryAfterIsAFloorUpToItsOwnCap) {
    const RetryBackoffSettings settings{250 * kMs, 5000 * kMs, 10'000 * kMs};
    struct Case {
        std::int64_t retryAfterMs;
        std::int64_t least;
        std::int64_t most;
    };
    const Case cases[] = {
        {-1, 250, 250},  // nothing asked: the first pause is the base
        {0, 250, 250},   // "Retry-After: 0" never shortens the pause
        {3000, 3000, 3000},
        {10'000, 10'000, 10'000},
        {600'000, 10'000, 10'000},  // ten minutes asked, ten seconds allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryAfterMs);
        RetryBackoff backoff(settings);
        const std::int64_t delay = backoff.nextDelayNs(c.retryAfterMs);
        EXPECT_GE(delay, c.least * kMs);
        EXPECT_LE(delay, c.most * kMs);
    }
    // Later in a run the doubled pause wins over a shorter Retry-After.
    RetryBackoff backoff(settings);
    for (int n = 0; n < 8; ++n) {
        backoff.nextDelayNs();
    }
    EXPECT_GE(backoff.nextDelayNs(1000), 2500 * kMs);
}

}  // namespace
