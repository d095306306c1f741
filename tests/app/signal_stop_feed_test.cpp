/*
 * Tests SignalStopFeed, which watches a signal flag every kPoll and requests a stop on the given
 * StopSource once the flag is set. Destroying it must end a pending wait promptly and leave no
 * stop request behind.
 */
#include "app/signal_stop_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/steady_clock.h"
#include "tests/support/wait_until.h"

using App::SignalStopFeed;

namespace {

using namespace std::chrono_literals;

TEST(SignalStopFeed, TheFlagSetRequestsTheRunsStop) {
    std::atomic<int> flag{0};
    Common::StopSource runStop;
    const SignalStopFeed feed(flag, runStop);
    // Three poll periods give the feed enough time to see the flag still at zero.
    std::this_thread::sleep_for(3 * SignalStopFeed::kPoll);
    EXPECT_FALSE(runStop.stopRequested()) << "no signal, no stop";
    flag.store(1);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return runStop.stopRequested(); }, 3000));
}

TEST(SignalStopFeed, EndsWithoutAStopWhenDestroyedFirst) {
    std::atomic<int> flag{0};
    Common::StopSource runStop;
    const Common::SteadyTime start = Common::steadyNow();
    {
        // A poll far longer than the test: only the destructor can end the wait.
        const SignalStopFeed feed(flag, runStop, std::chrono::milliseconds(3600 * 1000));
    }
    // The poll is an hour long, so finishing within 3s shows that the destructor wakes the wait
    // rather than waiting for the poll to run out.
    EXPECT_LT(Common::steadyNow() - start, 3s);
    flag.store(1);
    EXPECT_FALSE(runStop.stopRequested()) << "a feed that is gone requests nothing";
}

}  // namespace
