/*
 * Exercises ShareQueue through its public calls: push groups found shares into per-job batches,
 * take hands out due batches in order, stop wakes every waiter, and switching pools leaves batches
 * for takeStranded, giveBack and done. Every test moves time on a ManualClock, so windows and ages
 * are exact instants rather than sleeps. A take that may block runs on an async thread, and its
 * wait is bounded in real time by kTakeDeadline. drain stops the queue first, so take hands out
 * what remains and then returns false instead of blocking.
 */
#include "mining/local_sign/share_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "tests/support/manual_clock_guard.h"

using namespace Mining;
using namespace std::chrono_literals;
using Common::ManualClock;

namespace {

// Real-time bound on waiting for a blocked take; a batch that is never released fails the test
// instead of hanging it.
constexpr auto kTakeDeadline = std::chrono::seconds(5);

// The instant `ns` nanoseconds after a manual clock's start.
Common::SteadyTime at(std::int64_t ns) {
    return ManualClock::kStart + std::chrono::nanoseconds(ns);
}

// The strings follow the nonce, e.g. share(3) carries "sig3" and "pow3", so a record is traced by
// its nonce alone.
ShareRecord share(std::int64_t nonce) {
    return ShareRecord{nonce, "sig" + std::to_string(nonce), "pow" + std::to_string(nonce)};
}

// Summary of a taken batch that tests can write as a literal and compare with the defaulted ==.
struct TakenBatch {
    std::string jobId;
    std::vector<std::int64_t> nonces;
    std::int64_t createdAt;  // ns after the manual clock's start

    bool operator==(const TakenBatch&) const = default;
};

TakenBatch summary(const ShareBatch& batch) {
    // The open time becomes a count from kStart, so a batch opened at at(1010) reads as 1010.
    TakenBatch taken{batch.jobId, {}, (batch.createdAt - ManualClock::kStart).count()};
    for (const ShareRecord& record : batch.shares) {
        taken.nonces.push_back(record.nonce);
    }
    return taken;
}

// Stops the queue and takes every batch it still holds, in order.
std::vector<TakenBatch> drain(ShareQueue& queue) {
    // Stopping first also releases batches whose window has not passed; the tests with a
    // one-minute window and a clock that never moves depend on this.
    queue.stop();
    std::vector<TakenBatch> taken;
    ShareBatch batch;
    while (queue.take(batch)) {
        taken.push_back(summary(batch));
    }
    return taken;
}

TEST(ShareQueue, SharesGoIntoPerJobBatchesOfAtMostSixteenInTheOrderFound) {
    ManualClock clock;
    // Bound 0 sets no drop limit, and the clock never moves, so only drain's stop releases these
    // batches.
    ShareQueue queue(0, 1min, clock);
    // Shares found at 1000 + nonce; a batch carries the time of the share that opened it.
    const std::vector<std::string> jobs = {"A", "A", "B", "A", "A"};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto nonce = static_cast<std::int64_t>(i);
        // Each push returns how many shares it dropped; without a bound every push here expects
        // zero.
        EXPECT_EQ(queue.push(0, jobs[i], share(nonce), at(1000 + nonce)), 0u);
    }
    // Seventeen shares of job C: the seventeenth overflows a full batch of 16 and opens a new one
    // timed at its own find time, 1026.
    for (std::int64_t nonce = 10; nonce < 10 + 17; ++nonce) {
        queue.push(0, "C", share(nonce), at(1000 + nonce));
    }
    // Pending counts shares, not batches: 5 + 17 = 22.
    EXPECT_EQ(queue.counts().pending, 22u);

    std::vector<std::int64_t> sixteen;
    for (std::int64_t nonce = 10; nonce < 26; ++nonce) {
        sixteen.push_back(nonce);
    }
    // Only a run of the same job extends the last batch, so A's shares around B form two batches,
    // while C splits 16 + 1.
    const std::vector<TakenBatch> expected = {
        {"A", {0, 1}, 1000},  {"B", {2}, 1002},  {"A", {3, 4}, 1003},
        {"C", sixteen, 1010}, {"C", {26}, 1026},
    };
    EXPECT_EQ(drain(queue), expected);
    EXPECT_EQ(queue.counts().pending, 0u);
}

TEST(ShareQueue, AFullQueueDropsItsOldestShares) {
    struct Case {
        const char* name;
        std::uint64_t bound;
        std::vector<std::string> jobs;  // one share each, nonces 0, 1, ...
        std::vector<std::uint64_t> droppedByPush;
        std::vector<TakenBatch> kept;
    };
    // With bound 2 and jobs A, B, A, B, the third and fourth pushes each drop the one-share batch
    // at the front.
    const Case cases[] = {
        {"no bound", 0, {"j", "j", "j"}, {0, 0, 0}, {{"j", {0, 1, 2}, 0}}},
        {"bound of one", 1, {"j", "j", "k"}, {0, 1, 1}, {{"k", {2}, 2}}},
        // The front batch loses its first share; the batch itself stays with its open time.
        {"inside a batch", 2, {"j", "j", "j"}, {0, 0, 1}, {{"j", {1, 2}, 0}}},
        {"whole batches", 2, {"A", "B", "A", "B"}, {0, 0, 1, 1}, {{"A", {2}, 2}, {"B", {3}, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ShareQueue queue(c.bound, 1min, clock);
        std::uint64_t dropped = 0;
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const auto nonce = static_cast<std::int64_t>(i);
            const std::uint64_t droppedNow = queue.push(0, c.jobs[i], share(nonce), at(nonce));
            EXPECT_EQ(droppedNow, c.droppedByPush[i]) << "push " << i;
            dropped += droppedNow;
        }
        const ShareQueue::Counts counts = queue.counts();
        EXPECT_EQ(counts.dropped, dropped);
        // Pending is pushed minus dropped, e.g. 3 - 1 = 2 for the inside-a-batch case.
        EXPECT_EQ(counts.pending, c.jobs.size() - dropped);
        EXPECT_EQ(drain(queue), c.kept);
    }
}

TEST(ShareQueue, ABatchIsDueOnceFullFollowedOrPastItsWindow) {
    struct Case {
        const char* name;
        std::vector<std::string> jobs;  // one share each, nonces 0, 1, ...
        std::chrono::nanoseconds age;   // how long ago the shares were found
        std::vector<std::int64_t> taken;
    };
    const Case cases[] = {
        {"past its window", {"j"}, 1min + 1ns, {0}},
        {"at its window's end", {"j"}, 1min, {0}},
        {"another batch behind it", {"j", "k"}, 0ns, {0}},
        {"full",
         std::vector<std::string>(17, "j"),
         0ns,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        TestSupport::ManualClockGuard guard(clock);
        ShareQueue queue(0, 1min, clock);
        // An hour on, found times up to a minute in the past still lie after the start, and
        // construction lies well before `before`.
        clock.advance(1h);
        const Common::SteadyTime foundAt = clock.now() - c.age;
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            queue.push(0, c.jobs[i], share(static_cast<std::int64_t>(i)), foundAt);
        }
        const Common::SteadyTime before = clock.now();
        EXPECT_LT(queue.counts().lastTakenAt, before);  // construction, an hour earlier
        // take runs on its own thread because a batch that is not due would block it.
        auto taking = std::async(std::launch::async, [&] {
            ShareBatch batch;
            EXPECT_TRUE(queue.take(batch));
            return summary(batch).nonces;
        });
        ASSERT_EQ(taking.wait_for(kTakeDeadline), std::future_status::ready)
            << "a due batch was not taken";
        EXPECT_EQ(taking.get(), c.taken);
        EXPECT_GE(queue.counts().lastTakenAt, before);
        // The clock has not moved since the push, so take stamps lastTakenAt with exactly
        // clock.now().
        EXPECT_EQ(queue.counts().lastTakenAt, clock.now());
        // E.g. the full case: 17 pushed, 16 taken, 1 still pending.
        EXPECT_EQ(queue.counts().pending, c.jobs.size() - c.taken.size());
        queue.stop();
    }
}

TEST(ShareQueue, ALoneBatchWaitsForItsWindowUntilTheWindowShrinksOrTheQueueStops) {
    enum class End { shorterWindow, stop, windowPasses };
    // Three ways a lone batch becomes takeable; each must yield nonce 7.
    for (const End end : {End::shorterWindow, End::stop, End::windowPasses}) {
        SCOPED_TRACE(end == End::stop            ? "stop"
                     : end == End::shorterWindow ? "shorter window"
                                                 : "window passes");
        ManualClock clock;
        TestSupport::ManualClockGuard guard(clock);
        ShareQueue queue(0, 1min, clock);
        queue.push(0, "j", share(7), clock.now());
        auto taking = std::async(std::launch::async, [&] {
            ShareBatch batch;
            const bool taken = queue.take(batch);
            return taken ? summary(batch).nonces : std::vector<std::int64_t>{};
        });
        // A tenth of a second of real time with the manual clock still: the lone batch must stay
        // put.
        EXPECT_EQ(taking.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        switch (end) {
            case End::stop:
                queue.stop();
                break;
            case End::shorterWindow:
                // A zero window makes the waiting batch due at once, so the blocked taker must
                // wake.
                queue.setBatchWindow(0ns);
                break;
            case End::windowPasses:
                // One nanosecond short of the window the batch is not due; the next nanosecond
                // reaches its end exactly, which counts as due, as in the at-its-window's-end
                // case.
                clock.advance(1min - 1ns);
                EXPECT_EQ(taking.wait_for(std::chrono::milliseconds(100)),
                          std::future_status::timeout)
                    << "taken a nanosecond before its window ended";
                clock.advance(1ns);
                break;
        }
        ASSERT_EQ(taking.wait_for(kTakeDeadline), std::future_status::ready);
        // Even when stopped, the queue hands the batch out rather than discarding it.
        EXPECT_EQ(taking.get(), std::vector<std::int64_t>{7});
        queue.stop();
    }
}

TEST(ShareQueue, StopWakesEveryWaiterAndRefusesNewShares) {
    ManualClock clock;
    TestSupport::ManualClockGuard guard(clock);
    ShareQueue queue(0, 1min, clock);
    auto takeFromEmpty = [&] {
        ShareBatch batch;
        return queue.take(batch);
    };
    // Both takers block on an empty queue until the stop below.
    auto firstTaker = std::async(std::launch::async, takeFromEmpty);
    auto secondTaker = std::async(std::launch::async, takeFromEmpty);
    const Common::SteadyTime longEnd = clock.now() + 1min;
    const Common::SteadyTime shortEnd = clock.now() + 20ms;
    auto pausing = std::async(std::launch::async, [&] { return queue.waitForStop(longEnd); });
    // A pause that runs out without a stop says so; the longer one goes on.
    auto shortPause = std::async(std::launch::async, [&] { return queue.waitForStop(shortEnd); });
    // Advancing 20 ms reaches shortEnd exactly, ending that wait with false.
    clock.advance(20ms);
    ASSERT_EQ(shortPause.wait_for(kTakeDeadline), std::future_status::ready);
    EXPECT_FALSE(shortPause.get());
    EXPECT_FALSE(queue.stopped());
    // longEnd is still a minute away, so that pause must not have ended.
    EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    queue.stop();
    ASSERT_EQ(firstTaker.wait_for(kTakeDeadline), std::future_status::ready);
    ASSERT_EQ(secondTaker.wait_for(kTakeDeadline), std::future_status::ready);
    ASSERT_EQ(pausing.wait_for(kTakeDeadline), std::future_status::ready);
    EXPECT_FALSE(firstTaker.get());
    EXPECT_FALSE(secondTaker.get());
    EXPECT_TRUE(pausing.get());
    EXPECT_TRUE(queue.stopped());
    // Once stopped, waitForStop returns true at once, whatever its end.
    EXPECT_TRUE(queue.waitForStop(clock.now() + 1min));

    // A push after stop reports no drop and stores nothing.
    EXPECT_EQ(queue.push(0, "j", share(1), clock.now()), 0u);
    EXPECT_EQ(queue.counts().pending, 0u);
    ShareBatch batch;
    EXPECT_FALSE(queue.take(batch));
}

}  // namespace

namespace {

TEST(ShareQueue, AReturnProbeTakesTheOldestBatchOfALeftPoolThatIsStillWithinItsAge) {
    ManualClock clock;
    // A zero window leaves no batch waiting on time.
    ShareQueue queue(0, 0ns, clock);
    queue.push(0, "old", share(1), at(0));
    queue.push(0, "kept", share(2), at(10));
    queue.push(0, "kept", share(3), at(11));
    queue.push(1, "other", share(4), at(20));
    queue.push(0, "newer", share(5), at(30));

    ShareBatch proof;
    // The pool being mined has nothing stranded.
    EXPECT_FALSE(queue.takeStranded(0, at(0), proof));
    // The run moves to pool 1 at 40, leaving pool 0's batches stranded.
    queue.setCurrentPool(1, at(40));
    // Batches older than the age allows are not taken, nor are other pools'.
    EXPECT_FALSE(queue.takeStranded(2, at(0), proof));
    // at(5) is the oldest open time accepted: "old" opened at 0 is too old, so "kept", opened at
    // 10, is the oldest eligible.
    ASSERT_TRUE(queue.takeStranded(0, at(5), proof));
    EXPECT_EQ(summary(proof), (TakenBatch{"kept", {2, 3}, 10}));
    // Pool 0 still has "old" and "newer", one share each; the batch taken out is not counted.
    EXPECT_EQ(queue.counts(0).pending, 2u);
    // No queued batch of pool 0 opened at 31 or later, so only the batch out in proof makes this
    // true.
    EXPECT_TRUE(queue.holdsBatchOf(0, at(31)));  // the one it holds
    // Given back unsent, it is queued again in its place, ahead of the newer batch.
    queue.giveBack(std::move(proof));
    // 1 + 2 + 1 shares of pool 0 pending again.
    EXPECT_EQ(queue.counts(0).pending, 4u);
    EXPECT_FALSE(queue.holdsBatchOf(0, at(31)));
    // "newer" opened at 30 and is still queued.
    EXPECT_TRUE(queue.holdsBatchOf(0, at(30)));
    ASSERT_TRUE(queue.takeStranded(0, at(5), proof));
    EXPECT_EQ(summary(proof), (TakenBatch{"kept", {2, 3}, 10}));
    // done ends the batch, so the next probe moves on to "newer".
    queue.done(proof);
    ASSERT_TRUE(queue.takeStranded(0, at(5), proof));
    EXPECT_EQ(summary(proof), (TakenBatch{"newer", {5}, 30}));
    queue.done(proof);
    // Only "old" is left for pool 0, and it opened before 5.
    EXPECT_FALSE(queue.takeStranded(0, at(5), proof));
    EXPECT_FALSE(queue.holdsBatchOf(0, at(5)));
    // The expired batch is still there for a submitter to give up, and the current pool's.
    EXPECT_EQ(drain(queue), (std::vector<TakenBatch>{{"other", {4}, 20}, {"old", {1}, 0}}));
}

TEST(ShareQueue, ABatchOfALeftPoolInASubmittersHandsCountsAsHeld) {
    ManualClock clock;
    ShareQueue queue(0, 0ns, clock);
    queue.push(0, "a", share(1), at(0));
    queue.setCurrentPool(1, at(1));
    ShareBatch sending;
    ASSERT_TRUE(queue.take(sending));
    // Pool 0 was left before this take, so the batch is marked as a left pool's.
    EXPECT_TRUE(sending.ofLeftPool);
    ShareBatch proof;
    // The only batch of pool 0 is with the submitter, so there is nothing to probe.
    EXPECT_FALSE(queue.takeStranded(0, at(0), proof));
    // Held whatever its age: the submitter gives it up when it is too old.
    EXPECT_TRUE(queue.holdsBatchOf(0, at(100)));
    queue.done(sending);
    // After done, pool 0 has no batch queued or out.
    EXPECT_FALSE(queue.holdsBatchOf(0, at(0)));
}

}  // namespace
