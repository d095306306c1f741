#include "mining/local_sign/share_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "mining/steady_time.h"

using namespace Mining;

namespace {

constexpr std::int64_t kMinuteNs = 60'000'000'000;
constexpr auto kTakeDeadline = std::chrono::seconds(5);

ShareRecord share(std::int64_t nonce) {
    return ShareRecord{nonce, "sig" + std::to_string(nonce), "pow" + std::to_string(nonce)};
}

struct TakenBatch {
    std::string jobId;
    std::vector<std::int64_t> nonces;
    std::int64_t createdAt;

    bool operator==(const TakenBatch&) const = default;
};

TakenBatch summary(const ShareBatch& batch) {
    TakenBatch taken{batch.jobId, {}, batch.createdAt};
    for (const ShareRecord& record : batch.shares) {
        taken.nonces.push_back(record.nonce);
    }
    return taken;
}

// Stops the queue and takes every batch it still holds, in order.
std::vector<TakenBatch> drain(ShareQueue& queue) {
    queue.stop();
    std::vector<TakenBatch> taken;
    ShareBatch batch;
    while (queue.take(batch)) {
        taken.push_back(summary(batch));
    }
    return taken;
}

TEST(ShareQueue, SharesGoIntoPerJobBatchesOfAtMostSixteenInTheOrderFound) {
    ShareQueue queue(0, kMinuteNs);
    // Shares found at 1000 + nonce; a batch carries the time of the share that opened it.
    const std::vector<std::string> jobs = {"A", "A", "B", "A", "A"};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto nonce = static_cast<std::int64_t>(i);
        EXPECT_EQ(queue.push(jobs[i], share(nonce), 1000 + nonce), 0u);
    }
    for (std::int64_t nonce = 10; nonce < 10 + 17; ++nonce) {
        queue.push("C", share(nonce), 1000 + nonce);
    }
    EXPECT_EQ(queue.counts().pending, 22u);

    std::vector<std::int64_t> sixteen;
    for (std::int64_t nonce = 10; nonce < 26; ++nonce) {
        sixteen.push_back(nonce);
    }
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
    const Case cases[] = {
        {"no bound", 0, {"j", "j", "j"}, {0, 0, 0}, {{"j", {0, 1, 2}, 0}}},
        {"bound of one", 1, {"j", "j", "k"}, {0, 1, 1}, {{"k", {2}, 2}}},
        // The front batch loses its first share; the batch itself stays with its open time.
        {"inside a batch", 2, {"j", "j", "j"}, {0, 0, 1}, {{"j", {1, 2}, 0}}},
        {"whole batches", 2, {"A", "B", "A", "B"}, {0, 0, 1, 1}, {{"A", {2}, 2}, {"B", {3}, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareQueue queue(c.bound, kMinuteNs);
        std::uint64_t dropped = 0;
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const auto nonce = static_cast<std::int64_t>(i);
            const std::uint64_t droppedNow = queue.push(c.jobs[i], share(nonce), nonce);
            EXPECT_EQ(droppedNow, c.droppedByPush[i]) << "push " << i;
            dropped += droppedNow;
        }
        const ShareQueue::Counts counts = queue.counts();
        EXPECT_EQ(counts.dropped, dropped);
        EXPECT_EQ(counts.pending, c.jobs.size() - dropped);
        EXPECT_EQ(drain(queue), c.kept);
    }
}

TEST(ShareQueue, ABatchIsDueOnceFullFollowedOrPastItsWindow) {
    struct Case {
        const char* name;
        std::vector<std::string> jobs;  // one share each, nonces 0, 1, ...
        std::int64_t age;               // how long ago the shares were found
        std::vector<std::int64_t> taken;
    };
    const Case cases[] = {
        {"past its window", {"j"}, kMinuteNs + 1, {0}},
        {"another batch behind it", {"j", "k"}, 0, {0}},
        {"full",
         std::vector<std::string>(17, "j"),
         0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareQueue queue(0, kMinuteNs);
        const std::int64_t foundAt = steadyNanoseconds() - c.age;
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            queue.push(c.jobs[i], share(static_cast<std::int64_t>(i)), foundAt);
        }
        const std::int64_t before = steadyNanoseconds();
        auto taking = std::async(std::launch::async, [&] {
            ShareBatch batch;
            EXPECT_TRUE(queue.take(batch));
            return summary(batch).nonces;
        });
        ASSERT_EQ(taking.wait_for(kTakeDeadline), std::future_status::ready)
            << "a due batch was not taken";
        EXPECT_EQ(taking.get(), c.taken);
        EXPECT_GE(queue.counts().lastTakenAt, before);
        EXPECT_EQ(queue.counts().pending, c.jobs.size() - c.taken.size());
        queue.stop();
    }
}

TEST(ShareQueue, ALoneBatchWaitsForItsWindowUntilTheWindowShrinksOrTheQueueStops) {
    for (const bool stopInstead : {false, true}) {
        SCOPED_TRACE(stopInstead ? "stop" : "shorter window");
        ShareQueue queue(0, kMinuteNs);
        queue.push("j", share(7), steadyNanoseconds());
        auto taking = std::async(std::launch::async, [&] {
            ShareBatch batch;
            const bool taken = queue.take(batch);
            return taken ? summary(batch).nonces : std::vector<std::int64_t>{};
        });
        EXPECT_EQ(taking.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (stopInstead) {
            queue.stop();
        } else {
            queue.setBatchWindow(0);
        }
        ASSERT_EQ(taking.wait_for(kTakeDeadline), std::future_status::ready);
        EXPECT_EQ(taking.get(), std::vector<std::int64_t>{7});
        queue.stop();
    }
}

TEST(ShareQueue, StopWakesEveryWaiterAndRefusesNewShares) {
    ShareQueue queue(0, kMinuteNs);
    auto takeFromEmpty = [&] {
        ShareBatch batch;
        return queue.take(batch);
    };
    auto firstTaker = std::async(std::launch::async, takeFromEmpty);
    auto secondTaker = std::async(std::launch::async, takeFromEmpty);
    auto pausing = std::async(std::launch::async,
                              [&] { return queue.waitForStop(steadyNanoseconds() + kMinuteNs); });
    // A pause that runs out without a stop says so.
    EXPECT_FALSE(queue.waitForStop(steadyNanoseconds() + 20'000'000));
    EXPECT_FALSE(queue.stopped());

    queue.stop();
    ASSERT_EQ(firstTaker.wait_for(kTakeDeadline), std::future_status::ready);
    ASSERT_EQ(secondTaker.wait_for(kTakeDeadline), std::future_status::ready);
    ASSERT_EQ(pausing.wait_for(kTakeDeadline), std::future_status::ready);
    EXPECT_FALSE(firstTaker.get());
    EXPECT_FALSE(secondTaker.get());
    EXPECT_TRUE(pausing.get());
    EXPECT_TRUE(queue.stopped());
    EXPECT_TRUE(queue.waitForStop(steadyNanoseconds() + kMinuteNs));

    EXPECT_EQ(queue.push("j", share(1), steadyNanoseconds()), 0u);
    EXPECT_EQ(queue.counts().pending, 0u);
    ShareBatch batch;
    EXPECT_FALSE(queue.take(batch));
}

}  // namespace
