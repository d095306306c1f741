#include "mining/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the workers of one test share.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> ran{0};
    std::atomic<unsigned> sawStop{0};
    std::atomic<int> copiesLeft{1000};  // the copy that brings this below 0 throws
};

// A worker body that runs until told to stop, and whose copy can be made to fail: a thread
// takes a copy of its body as it starts, so a failing copy is a thread that cannot start.
struct Body {
    explicit Body(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    Body(const Body& other) : shared(other.shared) {
        if (shared->copiesLeft.fetch_sub(1) <= 0) {
            throw std::runtime_error("no thread left");
        }
    }
    void operator()(unsigned) const {
        shared->ran.fetch_add(1);
        // Bounded, so that a missing stop fails the test instead of hanging it.
        const auto giveUpAt = std::chrono::steady_clock::now() + 30s;
        while (!shared->stop.load() && std::chrono::steady_clock::now() < giveUpAt) {
            std::this_thread::sleep_for(1ms);
        }
        if (shared->stop.load()) {
            shared->sawStop.fetch_add(1);
        }
    }
    std::shared_ptr<Shared> shared;
};

TEST(WorkerThreads, StartsEveryWorkerWithItsIndex) {
    std::vector<std::thread> threads;
    std::vector<std::atomic<unsigned>> seen(4);
    Mining::startWorkerThreads(
        threads, 4, [&seen](unsigned k) { seen[k].fetch_add(1); }, [] {});
    ASSERT_EQ(threads.size(), 4u);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::atomic<unsigned>& count : seen) {
        EXPECT_EQ(count.load(), 1u);
    }
}

// A worker that cannot start: those already running are stopped and joined before the failure
// reaches the caller, and nothing is left for the caller to join.
TEST(WorkerThreads, AFailedStartStopsAndJoinsTheStartedOnes) {
    auto shared = std::make_shared<Shared>();
    std::vector<std::thread> threads;
    unsigned stopCalls = 0;
    const Body body(shared);
    const std::function<void(unsigned)> wrapped(body);
    // Each of the first two threads copies the body; the third copy fails.
    shared->copiesLeft = 2;
    EXPECT_THROW(Mining::startWorkerThreads(threads, 4, wrapped,
                                            [&] {
                                                ++stopCalls;
                                                shared->stop = true;
                                            }),
                 std::runtime_error);
    EXPECT_EQ(stopCalls, 1u);
    EXPECT_TRUE(threads.empty());
    // Joined, not left running: both finished, and both ended on the stop.
    EXPECT_EQ(shared->sawStop.load(), shared->ran.load());
    EXPECT_EQ(shared->ran.load(), 2u);
}

}  // namespace
