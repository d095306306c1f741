#include "mining/retry_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

using namespace Mining;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

TEST(RetryBackoff, PausesDoubleWithJitterUpToTheCapAndResetToTheBase) {
    const RetryBackoffSettings settings{100ms, 1000ms, 10'000ms};
    // The ceiling of the n-th pause: 100, 200, 400, 800, then 1000 ms for good.
    const std::int64_t ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000};
    std::set<nanoseconds::rep> seventh;
    for (int rig = 0; rig < 50; ++rig) {
        RetryBackoff backoff(settings);
        for (int n = 0; n < 10; ++n) {
            const nanoseconds ceiling = milliseconds(ceilings[n]);
            const nanoseconds delay = backoff.nextDelay();
            EXPECT_LE(delay, ceiling) << "pause " << n;
            EXPECT_GE(delay, std::max(settings.base, ceiling / 2)) << "pause " << n;
            if (n == 6) {
                seventh.insert(delay.count());
            }
        }
        EXPECT_EQ(backoff.consecutiveFailures(), 10u);
        backoff.reset();
        EXPECT_EQ(backoff.nextDelay(), settings.base);
    }
    // Rigs hit by the same outage do not come back in step.
    EXPECT_GT(seventh.size(), 10u);
}

TEST(RetryBackoff, RetryAfterIsAFloorUpToItsOwnCap) {
    const RetryBackoffSettings settings{250ms, 5000ms, 10'000ms};
    struct Case {
        std::optional<milliseconds> retryAfter;
        milliseconds least;
        milliseconds most;
    };
    const Case cases[] = {
        {std::nullopt, 250ms, 250ms},  // nothing asked: the first pause is the base
        {0ms, 250ms, 250ms},           // "Retry-After: 0" never shortens the pause
        {3000ms, 3000ms, 3000ms},
        {10'000ms, 10'000ms, 10'000ms},
        {600'000ms, 10'000ms, 10'000ms},  // ten minutes asked, ten seconds allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryAfter ? c.retryAfter->count() : -1);
        RetryBackoff backoff(settings);
        const nanoseconds delay = backoff.nextDelay(c.retryAfter);
        EXPECT_GE(delay, c.least);
        EXPECT_LE(delay, c.most);
    }
    // Later in a run the doubled pause wins over a shorter Retry-After.
    RetryBackoff backoff(settings);
    for (int n = 0; n < 8; ++n) {
        backoff.nextDelay();
    }
    EXPECT_GE(backoff.nextDelay(1000ms), 2500ms);
}

}  // namespace
