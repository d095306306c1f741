#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(ClockTest, ManualClockStandsStillUntilMoved) {
    Common::ManualClock clock;
    EXPECT_EQ(clock.now(), Common::ManualClock::kStart);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock.now(), Common::ManualClock::kStart);
    clock.advance(1500ms);
    clock.advance(1ns);
    EXPECT_EQ(clock.now() - Common::ManualClock::kStart, 1500ms + 1ns);

    const Common::ManualClock later(Common::ManualClock::kStart + 1h);
    EXPECT_EQ(later.now() - clock.now(), 1h - 1500ms - 1ns);
}

TEST(ClockTest, RealClockFollowsTheSteadyClock) {
    const Common::Clock& real = Common::Clock::real();
    EXPECT_EQ(&real, &Common::Clock::real());
    const Common::SteadyTime before = Common::steadyNow();
    const Common::SteadyTime read = real.now();
    EXPECT_LE(before, read);
    EXPECT_LE(read, Common::steadyNow());
}

// A wait on a manual clock's deadline does not end while the clock is short of it, however long
// that lasts in real time, and ends soon after a move reaches it.
TEST(ClockTest, WaitOnAManualClockEndsWhenTheClockReachesTheDeadline) {
    Common::ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    const Common::SteadyTime deadline = clock.now() + 10s;
    std::atomic<bool> ended{false};
    bool result = true;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.waitUntil(changed, lock, deadline, [] { return false; });
        ended.store(true);
    });
    clock.advance(10s - 1ns);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load()) << "the wait ended a nanosecond before its deadline";
    clock.advance(1ns);
    const Common::SteadyTime movedAt = Common::steadyNow();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_LT(Common::steadyNow() - movedAt, 5s);
}

// The condition still ends a wait on either clock, and a wait whose condition already holds or
// whose deadline has passed returns at once.
TEST(ClockTest, WaitEndsOnItsConditionOnEitherClock) {
    Common::ManualClock manual;
    const Common::Clock* clocks[] = {&manual, &Common::Clock::real()};
    for (const Common::Clock* clock : clocks) {
        std::mutex mutex;
        std::condition_variable changed;
        bool flag = false;
        std::thread setter([&] {
            std::this_thread::sleep_for(50ms);
            {
                std::lock_guard<std::mutex> lock(mutex);
                flag = true;
            }
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(clock->waitUntil(changed, lock, clock->now() + 1h, [&] { return flag; }));
        lock.unlock();
        setter.join();

        lock.lock();
        EXPECT_TRUE(clock->waitUntil(changed, lock, clock->now() - 1s, [] { return true; }));
        const Common::SteadyTime before = Common::steadyNow();
        EXPECT_FALSE(clock->waitUntil(changed, lock, clock->now() - 1s, [] { return false; }));
        EXPECT_FALSE(clock->waitUntil(changed, lock, clock->now(), [] { return false; }));
        EXPECT_LT(Common::steadyNow() - before, 5s);
    }
}

// Timing figures keep the part of a millisecond: a loopback round trip is well under one.
TEST(ClockTest, MillisecondsKeepTheirFraction) {
    EXPECT_DOUBLE_EQ(Common::millisecondsOf(1500us), 1.5);
    EXPECT_DOUBLE_EQ(Common::millisecondsOf(250ns), 0.00025);
    EXPECT_DOUBLE_EQ(Common::millisecondsOf(2min), 120000.0);
    EXPECT_DOUBLE_EQ(Common::millisecondsOf(0ns), 0.0);
}

}  // namespace
