#include "system/dispatcher.h"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/steady_clock.h"
#include "system/interrupted_exception.h"
#include "system/run_with_timeout.h"
#include "system/spawn_group.h"
#include "system/timer.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using System::DispatcherContext;
using System::InterruptedException;
using System::SpawnGroup;
using System::Timer;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               Common::steadyNow().time_since_epoch())
        .count();
}

TEST(DispatcherTest, SleepersWakeInDeadlineOrder) {
    Dispatcher dispatcher;
    std::vector<int> woken;
    SpawnGroup group(dispatcher);
    for (int ms : {30, 10, 20, 1}) {
        group.spawn([&dispatcher, &woken, ms] {
            Timer(dispatcher).sleep(std::chrono::milliseconds(ms));
            woken.push_back(ms);
        });
    }
    group.wait();
    EXPECT_EQ(woken, (std::vector<int>{1, 10, 20, 30}));
    EXPECT_EQ(dispatcher.getRunningContexts(), 0u);
}

TEST(DispatcherTest, SleepDeadlinesAreWholeMillisecondsNeverEarly) {
    struct Case {
        int64_t nowNs;
        std::chrono::nanoseconds duration;
        int64_t deadline;
    };
    const Case cases[] = {
        {5'000'000, 0ns, 6},  // zero waits for the next millisecond
        {5'999'999, 0ns, 6},
        {5'000'000, -7ms, 6},         // negative behaves like zero
        {5'000'000, 3ms, 8},          // on a boundary: exactly the duration
        {5'000'001, 3ms, 9},          // inside a millisecond: rounded up
        {5'000'000, 3'900'000ns, 8},  // durations count in whole milliseconds
        {0, std::chrono::nanoseconds::max(), 9223372036854},
    };
    for (const Case& c : cases) {
        const Common::SteadyTime now{std::chrono::nanoseconds(c.nowNs)};
        EXPECT_EQ(Timer::deadlineFor(now, c.duration).time_since_epoch().count(), c.deadline)
            << c.nowNs;
    }
    try {
        Timer::deadlineFor(Common::SteadyTime(std::chrono::nanoseconds(1)),
                           std::chrono::nanoseconds::max());
        FAIL() << "no overflow reported";
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(), "Timer deadline exceeds steady clock range");
    }
}

TEST(DispatcherTest, SleepOfZeroWaitsForTheNextMillisecond) {
    Dispatcher dispatcher;
    Timer timer(dispatcher);
    for (int i = 0; i < 20; ++i) {
        const int64_t before = steadyMs();
        timer.sleep(0ms);
        EXPECT_GT(steadyMs(), before);
    }
}

TEST(DispatcherTest, InterruptingASleepingContextEndsItsSleepAtOnce) {
    Dispatcher dispatcher;
    bool interrupted = false;
    SpawnGroup group(dispatcher);
    group.spawn([&] {
        try {
            Timer(dispatcher).sleep(60s);
        } catch (const InterruptedException& error) {
            EXPECT_STREQ(error.what(), "interrupted");
            interrupted = true;
        }
    });
    dispatcher.yieldToReady();  // the sleeper starts and registers its timer
    const auto start = Common::steadyNow();
    group.interrupt();
    group.wait();
    EXPECT_TRUE(interrupted);
    EXPECT_LT(Common::steadyNow() - start, 10s);
}

TEST(DispatcherTest, AContextInterruptedBeforeItRunsFailsItsFirstWait) {
    Dispatcher dispatcher;
    bool interrupted = false;
    SpawnGroup group(dispatcher);
    group.spawn([&] {
        try {
            Timer(dispatcher).sleep(60s);
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    group.interrupt();
    group.wait();
    EXPECT_TRUE(interrupted);
}

TEST(DispatcherTest, AThrowingProcedureLeavesTheSpawnerAndReleasesWaiters) {
    Dispatcher dispatcher;
    int finished = 0;
    {
        SpawnGroup group(dispatcher);
        group.spawn([] { throw std::runtime_error("procedure failure"); });
        group.spawn([&] {
            Timer(dispatcher).sleep(2ms);
            ++finished;
        });
        group.spawn([] { throw 42; });
        EXPECT_NO_THROW(group.wait());
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(dispatcher.getRunningContexts(), 0u);

    // The pooled contexts serve the next spawn.
    SpawnGroup again(dispatcher);
    again.spawn([&] { ++finished; });
    again.wait();
    EXPECT_EQ(finished, 2);
}

TEST(DispatcherTest, PushingAQueuedContextAgainQueuesItOnce) {
    Dispatcher dispatcher;
    int runs = 0;
    bool stop = false;
    DispatcherContext* spawned = nullptr;
    SpawnGroup group(dispatcher);
    group.spawn([&] {
        spawned = dispatcher.currentContext();
        while (!stop) {
            ++runs;
            dispatcher.dispatch();
        }
    });
    dispatcher.yieldToReady();
    ASSERT_EQ(runs, 1);

    dispatcher.pushContext(spawned);
    dispatcher.pushContext(spawned);
    dispatcher.pushContext(dispatcher.currentContext());
    dispatcher.dispatch();
    EXPECT_EQ(runs, 2);
    dispatcher.yieldToReady();  // nothing else is queued
    EXPECT_EQ(runs, 2);

    stop = true;
    dispatcher.pushContext(spawned);
    group.wait();
}

TEST(DispatcherTest, InterruptingTwiceCallsTheProcedureOnceAndTheFlagIsTakenOnce) {
    Dispatcher dispatcher;
    DispatcherContext* self = dispatcher.currentContext();
    int calls = 0;
    self->interruptProcedure = [&calls] { ++calls; };
    dispatcher.interrupt(self);
    dispatcher.interrupt(self);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(self->interruptProcedure);
    EXPECT_TRUE(dispatcher.takeInterrupted());
    EXPECT_FALSE(dispatcher.takeInterrupted());

    // With the flag consumed, a new interruption reaches a new procedure.
    self->interruptProcedure = [&calls] { calls += 10; };
    dispatcher.interrupt(self);
    EXPECT_EQ(calls, 11);
    EXPECT_THROW(Timer(dispatcher).sleep(1ms), InterruptedException);
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST(DispatcherTest, IdleDispatchBlocksInsteadOfSpinning) {
    Dispatcher dispatcher;
    DispatcherContext* self = dispatcher.currentContext();
    std::thread waker([&] {
        std::this_thread::sleep_for(300ms);
        boost::asio::post(dispatcher.getIoContext(), [&] { dispatcher.pushContext(self); });
    });
    const double cpuBefore = threadCpuMs();
    dispatcher.dispatch();  // nothing pending, no timers: only the posted handler wakes us
    const double cpuUsed = threadCpuMs() - cpuBefore;
    waker.join();
    EXPECT_LT(cpuUsed, 100.0) << "the idle dispatch spun for " << cpuUsed << " ms of CPU";
}

TEST(DispatcherTest, TimeoutWrapperReportsWhetherTheWatcherFired) {
    Dispatcher dispatcher;
    int onTimeoutCalls = 0;

    // The work outlives the limit: the watcher fires and its action ends the work's wait.
    DispatcherContext* self = dispatcher.currentContext();
    const bool fired = System::runWithTimeout(
        dispatcher, 20ms,
        [&] {
            ++onTimeoutCalls;
            dispatcher.interrupt(self);
        },
        [&] { Timer(dispatcher).sleep(60s); });
    EXPECT_TRUE(fired);
    EXPECT_EQ(onTimeoutCalls, 1);
    EXPECT_FALSE(dispatcher.takeInterrupted());  // consumed by the interrupted sleep

    // Work that ends first: no firing, the watcher is interrupted, nothing stays behind.
    const auto start = Common::steadyNow();
    EXPECT_FALSE(System::runWithTimeout(
        dispatcher, 60s, [&] { ++onTimeoutCalls; }, [&] { Timer(dispatcher).sleep(1ms); }));
    EXPECT_LT(Common::steadyNow() - start, 10s);

    // The work's own failure comes back unchanged.
    try {
        System::runWithTimeout(
            dispatcher, 60s, [&] { ++onTimeoutCalls; },
            [] { throw std::runtime_error("work failed"); });
        FAIL() << "the work's exception was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "work failed");
    }
    EXPECT_EQ(onTimeoutCalls, 1);
    EXPECT_EQ(dispatcher.getRunningContexts(), 0u);
}

// The progress wrapper against a counter the work moves by hand: the bounds are decided by the
// counter and the clock only.
TEST(DispatcherTest, ProgressWrapperEndsWorkThatStandsStillOrRunsTooLong) {
    Dispatcher dispatcher;
    DispatcherContext* self = dispatcher.currentContext();
    uint64_t counter = 0;
    int onTimeoutCalls = 0;
    const auto interruptWork = [&] {
        ++onTimeoutCalls;
        dispatcher.interrupt(self);
    };
    // Moves the counter every `step` for `total`, then returns.
    const auto moveFor = [&](std::chrono::milliseconds step, std::chrono::milliseconds total) {
        const auto end = Common::steadyNow() + total;
        while (Common::steadyNow() < end) {
            Timer(dispatcher).sleep(step);
            ++counter;
        }
    };
    const auto progress = [&] { return counter; };

    // Moving all along: three times the silence bound is no silence.
    EXPECT_EQ(System::runWithProgressTimeout(dispatcher, {300ms, 60000ms}, progress, interruptWork,
                                             [&] { moveFor(20ms, 900ms); }),
              System::TimeoutCause::none);
    EXPECT_EQ(onTimeoutCalls, 0);

    // Moving, then standing still: the silence bound fires, not sooner than it allows.
    auto start = Common::steadyNow();
    EXPECT_EQ(System::runWithProgressTimeout(dispatcher, {300ms, 60000ms}, progress, interruptWork,
                                             [&] {
                                                 moveFor(20ms, 200ms);
                                                 Timer(dispatcher).sleep(60s);
                                             }),
              System::TimeoutCause::silence);
    EXPECT_GE(Common::steadyNow() - start, 500ms);
    EXPECT_EQ(onTimeoutCalls, 1);

    // Moving for ever: the overall bound fires, silence or not.
    start = Common::steadyNow();
    EXPECT_EQ(System::runWithProgressTimeout(dispatcher, {300ms, 700ms}, progress, interruptWork,
                                             [&] { moveFor(20ms, 60s); }),
              System::TimeoutCause::overall);
    EXPECT_GE(Common::steadyNow() - start, 700ms);
    EXPECT_EQ(onTimeoutCalls, 2);
    // Without a silence bound only the overall one counts.
    EXPECT_EQ(System::runWithProgressTimeout(dispatcher, {0ms, 200ms}, progress, interruptWork,
                                             [&] { Timer(dispatcher).sleep(60s); }),
              System::TimeoutCause::overall);
    EXPECT_EQ(onTimeoutCalls, 3);
    EXPECT_FALSE(dispatcher.takeInterrupted());

    // The work's own failure comes back unchanged, and nothing stays behind.
    try {
        System::runWithProgressTimeout(dispatcher, {300ms, 700ms}, progress, interruptWork,
                                       [] { throw std::runtime_error("work failed"); });
        FAIL() << "the work's exception was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "work failed");
    }
    EXPECT_EQ(onTimeoutCalls, 3);
    EXPECT_EQ(dispatcher.getRunningContexts(), 0u);
}

// The progress floor against counters the work moves by hand: it counts from the first arrival,
// and then every window must bring the floor's bytes.
TEST(DispatcherTest, ProgressWrapperEndsWorkThatArrivesBelowTheFloor) {
    Dispatcher dispatcher;
    DispatcherContext* self = dispatcher.currentContext();
    uint64_t arrived = 0;
    int onTimeoutCalls = 0;
    const auto interruptWork = [&] {
        ++onTimeoutCalls;
        dispatcher.interrupt(self);
    };
    // Brings `bytes` every 20 ms for `total`, then returns.
    const auto arriveFor = [&](uint64_t bytes, std::chrono::milliseconds total) {
        const auto end = Common::steadyNow() + total;
        while (Common::steadyNow() < end) {
            Timer(dispatcher).sleep(20ms);
            arrived += bytes;
        }
    };
    const auto moving = [&] { return arrived; };
    const auto arrivals = [&] { return arrived; };
    // 1000 bytes in every 400 ms; silence and overall bounds far off.
    const System::ProgressBounds bounds{5000ms, 60000ms, 1000, 400ms};

    // 400 bytes per 20 ms is 8000 per window: on pace for four windows.
    EXPECT_EQ(
        System::runWithProgressTimeout(
            dispatcher, bounds, moving, interruptWork, [&] { arriveFor(400, 1600ms); }, arrivals),
        System::TimeoutCause::none);
    // Nothing at all for three windows, then quickly: the floor waits for the first arrival.
    EXPECT_EQ(System::runWithProgressTimeout(
                  dispatcher, bounds, moving, interruptWork,
                  [&] {
                      Timer(dispatcher).sleep(1200ms);
                      arriveFor(400, 600ms);
                  },
                  arrivals),
              System::TimeoutCause::none);
    EXPECT_EQ(onTimeoutCalls, 0);

    // On pace, then 10 bytes per 20 ms (500 per window): ended, no sooner than a window after
    // the pace dropped.
    const auto start = Common::steadyNow();
    EXPECT_EQ(System::runWithProgressTimeout(
                  dispatcher, bounds, moving, interruptWork,
                  [&] {
                      arriveFor(400, 600ms);
                      arriveFor(10, 60s);
                  },
                  arrivals),
              System::TimeoutCause::belowFloor);
    EXPECT_GE(Common::steadyNow() - start, 600ms);
    EXPECT_LT(Common::steadyNow() - start, 10s);
    EXPECT_EQ(onTimeoutCalls, 1);
    EXPECT_EQ(dispatcher.getRunningContexts(), 0u);
}

}  // namespace
