#include "common/run_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The cut of an activity given a grace falls at the stop's instant plus the grace, read on the
// source's clock; before the stop there is no cut at all.
TEST(RunStopTest, CutsFallAtTheStopPlusTheirGrace) {
    Common::ManualClock clock;
    Common::StopSource source(clock);
    const Common::StopToken token = source.token();
    EXPECT_FALSE(token.stopRequested());
    EXPECT_FALSE(token.requestedAt());
    EXPECT_FALSE(token.cutPassed());
    EXPECT_FALSE(token.untilCut(2s));

    clock.advance(5s);
    EXPECT_TRUE(source.requestStop());
    EXPECT_FALSE(source.requestStop());  // the first instant stays
    clock.advance(1500ms);
    EXPECT_TRUE(token.stopRequested());
    EXPECT_EQ(*token.requestedAt(), Common::ManualClock::kStart + 5s);
    EXPECT_TRUE(token.cutPassed());
    EXPECT_FALSE(token.cutPassed(2s));
    EXPECT_EQ(*token.untilCut(2s), 500ms);
    clock.advance(500ms);
    EXPECT_TRUE(token.cutPassed(2s));
    EXPECT_EQ(*token.untilCut(2s), 0s);
}

// A default token never stops and never cuts: a caller with no run behind it.
TEST(RunStopTest, DefaultTokenNeverStops) {
    const Common::StopToken none;
    EXPECT_FALSE(none.stopRequested());
    EXPECT_FALSE(none.cutPassed());
    EXPECT_FALSE(none.standardToken().stop_possible());
    EXPECT_EQ(&none.clock(), &Common::Clock::real());
    EXPECT_FALSE(none.waitFor(1ms));
}

// A wait ends at the stop however far its end lies, and otherwise lasts its whole time on the
// source's clock; stop callbacks registered on the standard token run at the stop.
TEST(RunStopTest, WaitEndsAtTheStopOrItsTime) {
    Common::ManualClock clock;
    Common::StopSource source(clock);
    const Common::StopToken token = source.token();
    std::atomic<bool> called{false};
    const std::stop_callback callback(token.standardToken(), [&called] { called = true; });

    std::future<bool> timed = std::async(std::launch::async, [&] { return token.waitFor(10s); });
    EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout);
    clock.advance(10s);
    EXPECT_FALSE(timed.get());

    std::future<bool> stopped = std::async(std::launch::async, [&] { return token.waitFor(1h); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(called);
    source.requestStop();
    EXPECT_TRUE(called);
    ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(token.waitFor(1h));  // already stopped: no wait at all
}

// A wait given a grace outlasts the stop and ends at the stop's instant plus the grace, or at
// its own end when that comes first; a stop dated back (a quick shutdown) leaves less grace.
TEST(RunStopTest, AWaitWithAGraceEndsAtTheCut) {
    Common::ManualClock clock;
    Common::StopSource source(clock);
    const Common::StopToken token = source.token();

    std::future<bool> draining =
        std::async(std::launch::async, [&] { return token.waitFor(1h, 2s); });
    source.requestStop();
    EXPECT_EQ(draining.wait_for(50ms), std::future_status::timeout) << "the grace is not over";
    clock.advance(2s);
    ASSERT_EQ(draining.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(draining.get());

    Common::StopSource other(clock);
    other.requestStop();
    std::future<bool> paused =
        std::async(std::launch::async, [&] { return other.token().waitFor(1s, 2s); });
    EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(paused.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(paused.get()) << "its own end came before the cut";

    Common::StopSource datedBack(clock);
    EXPECT_TRUE(datedBack.requestStopAsOf(clock.now() - 2s));
    EXPECT_TRUE(datedBack.token().cutPassed(2s));
    EXPECT_TRUE(datedBack.token().waitFor(1h, 2s));  // no grace left: no wait at all
    EXPECT_TRUE(datedBack.token().stopPossible());
    EXPECT_FALSE(Common::StopToken().stopPossible());
}

// Copies of a source share one stop, so that a run's settings carry the stop app/ requests.
TEST(RunStopTest, CopiesOfASourceShareOneStop) {
    Common::StopSource original;
    const Common::StopSource copy = original;
    const Common::StopSource separate;
    original.requestStop();
    EXPECT_TRUE(copy.stopRequested());
    EXPECT_TRUE(copy.token().stopRequested());
    EXPECT_FALSE(separate.stopRequested());
}

}  // namespace
