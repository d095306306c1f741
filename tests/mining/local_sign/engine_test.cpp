#include "mining/local_sign/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "crypto/ml_dsa65.h"
#include "identity/mining_key.h"
#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "system/service_notifier.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/notify_socket.h"

using namespace Pow;
using namespace Identity;
using namespace Mining;

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kHighestDifficulty = -1;  // all 64 bits set: practically never a share

struct Share {
    const LocalSignJob* job;
    std::int64_t nonce;
    Signature signature;
    Crypto::Hash pow;
    bool refillWantedWhenReported;
};

// Collects the shares reported by the workers; an optional hook runs on the worker thread.
struct ShareLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Share> shares;
    std::function<void(const LocalSignJob&, std::int64_t)> hook;
    LocalSignEngine* engine = nullptr;

    LocalSignEngine::ShareCallback callback() {
        return [this](const LocalSignJob& job, std::int64_t nonce, const Signature& sig,
                      const Crypto::Hash& pow) {
            bool refill = engine != nullptr && engine->refillIsWanted();
            {
                std::lock_guard<std::mutex> lock(mutex);
                shares.push_back({&job, nonce, sig, pow, refill});
            }
            changed.notify_all();
            if (hook) {
                hook(job, nonce);
            }
        };
    }

    bool waitForShares(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return shares.size() >= count; });
    }

    std::vector<Share> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return shares;
    }
};

std::array<unsigned char, 32> testSeed() {
    std::array<unsigned char, 32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(0xA0 + i);
    }
    return seed;
}

std::shared_ptr<LocalSignJob> makeJob(const std::string& id, std::int64_t start, std::int64_t count,
                                      std::int64_t refillAt, std::int64_t difficulty,
                                      Common::SteadyTime receivedAt) {
    auto job = std::make_shared<LocalSignJob>();
    job->jobId = id;
    job->hashingBlob.resize(76);
    for (std::size_t i = 0; i < job->hashingBlob.size(); ++i) {
        job->hashingBlob[i] = static_cast<unsigned char>(i * 7 + id.size());
    }
    job->nonceOffset = 39;
    job->endNonce = start + count;
    job->refillAt = refillAt;
    job->difficulty = difficulty;
    job->height = 1234;
    job->receivedAt = receivedAt;
    job->nextNonce = start;
    return job;
}

// The engine reads job ages and wait deadlines on `clock`, which only the test moves.
class EngineFixture {
  public:
    explicit EngineFixture(unsigned threads, bool corruptExpectedHash = false)
        : guard(clock), vector(knownVector()), key(deriveMiningKey(testSeed())) {
        Crypto::Hash expected = vector.expectedHash;
        if (corruptExpectedHash) {
            expected[7] ^= 0x01;
        }
        engine = std::make_unique<LocalSignEngine>(threads, log.callback(), vector.headerDigest,
                                                   vector.signature, expected, clock);
        log.engine = engine.get();
        engine->setSigningKey(key.signingSecretKey);
    }
    ~EngineFixture() {
        if (engine) {
            engine->stop();
            engine->join();
        }
    }

    // Polls `condition` every 10 ms for up to two minutes.
    template <typename Condition>
    static bool eventually(Condition condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    Common::ManualClock clock;
    TestSupport::ManualClockGuard guard;
    KnownVector vector;
    MiningKey key;
    ShareLog log;
    std::unique_ptr<LocalSignEngine> engine;
};

// The blob a share was made from: the job's blob with the nonce in its slot.
std::vector<unsigned char> blobWithNonce(const LocalSignJob& job, std::int64_t nonce) {
    std::vector<unsigned char> blob = job.hashingBlob;
    for (int i = 0; i < 4; ++i) {
        blob[job.nonceOffset + i] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(nonce) >> (8 * i));
    }
    return blob;
}

// Workers take nonces in pairs; with an odd count the last nonce is hashed alone. Every nonce
// is hashed exactly once across the workers, each share with its own signature and hash.
TEST(LocalSignEngineTest, EverySharesSignatureAndHashCheckOut) {
    EngineFixture f(2);
    auto job = makeJob("share-job", 100, 7, -1, 1,
                       f.clock.now());  // difficulty 1: every attempt is a share
    std::vector<unsigned char> originalBlob = job->hashingBlob;
    f.engine->publishJob(job);
    EXPECT_EQ(f.engine->waitUntil(job->receivedAt + 120s, {.jobUsedUp = true}),
              EngineWake::jobUsedUp);
    ASSERT_TRUE(f.engine->jobIsUsedUp());
    // The other worker may still be finishing its last nonce; stop lets it complete.
    f.engine->stop();
    f.engine->join();
    ASSERT_FALSE(f.engine->failed()) << f.engine->error();

    std::vector<Share> shares = f.log.copy();
    ASSERT_EQ(shares.size(), 7u);
    EXPECT_EQ(f.engine->totalAttempts(), 7u);
    EXPECT_EQ(f.engine->attempts(0) + f.engine->attempts(1), 7u);
    EXPECT_EQ(f.engine->readyThreads(), 2u);
    EXPECT_EQ(job->hashingBlob, originalBlob);  // workers hash their own copies

    std::map<std::int64_t, int> timesHashed;
    for (const Share& share : shares) {
        ++timesHashed[share.nonce];
        EXPECT_EQ(share.job, job.get());
        std::vector<unsigned char> blob = blobWithNonce(*job, share.nonce);
        HeaderDigest header = headerDigest(blob.data(), blob.size());
        HeaderDigest message = signingMessage(header);
        EXPECT_TRUE(Crypto::mlDsa65Verify(f.key.signingPublicKey.data(), message.data(),
                                          message.size(), share.signature.data(),
                                          share.signature.size()))
            << "nonce " << share.nonce;
        Crypto::Hash recomputed{};
        ASSERT_TRUE(
            veltranePowerHash(header, share.signature.data(), share.signature.size(), recomputed));
        EXPECT_EQ(recomputed, share.pow) << "nonce " << share.nonce;
    }
    std::map<std::int64_t, int> once = {{100, 1}, {101, 1}, {102, 1}, {103, 1},
                                        {104, 1}, {105, 1}, {106, 1}};
    EXPECT_EQ(timesHashed, once);
    EXPECT_GE(job->nextNonce.load(), 107);
}

TEST(LocalSignEngineTest, RefillAtThreeQuartersAndUsedUpPastTheRange) {
    EngineFixture f(1);
    // count 4 from 10: refill when 13 is taken (with 12, as a pair), used up when 14 is drawn.
    auto job = makeJob("refill-job", 10, 4, 10 + 3 * 4 / 4, 1, f.clock.now());
    f.engine->publishJob(job);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));

    std::vector<Share> shares = f.log.copy();
    ASSERT_EQ(shares.size(), 4u);
    for (const Share& share : shares) {
        EXPECT_EQ(share.refillWantedWhenReported, share.nonce >= 12) << share.nonce;
    }
    EXPECT_EQ(shares[0].nonce, 10);
    EXPECT_EQ(shares[3].nonce, 13);
    EXPECT_EQ(job->nextNonce.load(), 16);  // 14 and 15 were drawn and not hashed
    EXPECT_EQ(f.engine->totalAttempts(), 4u);

    // A new job clears both flags and the waiting worker moves to it; its single nonce is
    // hashed alone.
    auto next = makeJob("next-job", 40, 1, -1, 1, f.clock.now());
    f.engine->publishJob(next);
    ASSERT_TRUE(f.log.waitForShares(5));
    EXPECT_EQ(f.log.copy()[4].job, next.get());
    EXPECT_EQ(f.log.copy()[4].nonce, 40);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));
    EXPECT_FALSE(f.engine->refillIsWanted());
}

TEST(LocalSignEngineTest, JobOlderThanItsLifetimeIsUsedUp) {
    EngineFixture f(2);
    // Received a lifetime and a nanosecond ago: used up before a single hash.
    auto job = makeJob("old-job", 0, 1000, 750, 1, f.clock.now());
    job->receivedAt = f.clock.now() - job->lifetime - 1ns;
    f.engine->publishJob(job);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));
    EXPECT_EQ(f.engine->totalAttempts(), 0u);
    EXPECT_TRUE(f.log.copy().empty());
    EXPECT_FALSE(f.engine->refillIsWanted());
}

// A job a nanosecond short of its lifetime is hashed; once the clock reaches the lifetime it is
// used up in the middle of its range, with neither a refill nor its end reached.
TEST(LocalSignEngineTest, JobIsUsedUpWhenTheClockReachesItsLifetime) {
    EngineFixture f(1);
    auto job = makeJob("ageing-job", 0, 1'000'000, 750'000, 1, f.clock.now());
    EXPECT_EQ(job->lifetime, 60s);
    job->receivedAt = f.clock.now() - job->lifetime + 1ns;
    f.engine->publishJob(job);
    ASSERT_TRUE(f.log.waitForShares(2));
    EXPECT_FALSE(f.engine->jobIsUsedUp());
    f.clock.advance(1ns);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));
    EXPECT_FALSE(f.engine->refillIsWanted());
    const std::uint64_t hashed = f.engine->totalAttempts();
    EXPECT_GE(hashed, 2u);
    EXPECT_LT(job->nextNonce.load(), 750'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.engine->totalAttempts(), hashed) << "a job past its lifetime was still hashed";
}

TEST(LocalSignEngineTest, ReplacedJobIsAbandoned) {
    EngineFixture f(1);
    auto first = makeJob("first", 0, 100, 75, 1, f.clock.now());
    auto second = makeJob("second", 500, 2, -1, 1, f.clock.now());
    // The first share of the first job makes the second one current, from the worker thread. The
    // pair drawn with it (0 and 1) is finished for the first job.
    f.log.hook = [&](const LocalSignJob& job, std::int64_t) {
        if (&job == first.get()) {
            f.engine->publishJob(second);
        }
    };
    f.engine->publishJob(first);
    ASSERT_TRUE(f.log.waitForShares(4));
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));

    std::vector<Share> shares = f.log.copy();
    ASSERT_EQ(shares.size(), 4u);
    const struct {
        const LocalSignJob* job;
        std::int64_t nonce;
    } expected[] = {{first.get(), 0}, {first.get(), 1}, {second.get(), 500}, {second.get(), 501}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(shares[i].job, expected[i].job) << i;
        EXPECT_EQ(shares[i].nonce, expected[i].nonce) << i;
    }
    EXPECT_EQ(first->nextNonce.load(), 2);  // nothing more was taken from the first job
}

TEST(LocalSignEngineTest, StopBeforeTheFirstJobEndsWorkersWithoutHashing) {
    EngineFixture f(2);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->readyThreads() == 2; }));
    f.engine->stop();
    f.engine->join();
    EXPECT_TRUE(f.engine->isStopRequested());
    EXPECT_EQ(f.engine->totalAttempts(), 0u);
    EXPECT_FALSE(f.engine->failed());

    // A job published after stop is never hashed.
    f.engine->publishJob(makeJob("late", 0, 10, 7, 1, f.clock.now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.log.copy().empty());
}

TEST(LocalSignEngineTest, SelfTestFailureFailsTheEngine) {
    EngineFixture f(2, /*corruptExpectedHash=*/true);
    f.engine->publishJob(makeJob("never", 0, 10, 7, 1, f.clock.now()));
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->failed(); }));
    f.engine->stop();
    f.engine->join();
    EXPECT_EQ(f.engine->error(), "per-thread consensus self-test failed");
    EXPECT_EQ(f.engine->readyThreads(), 0u);
    EXPECT_EQ(f.engine->totalAttempts(), 0u);
    EXPECT_TRUE(f.log.copy().empty());
}

// Waits on the engine until `deadline` while another thread moves the clock to a nanosecond
// before it, checks that the wait is still on, and then moves the clock onto the deadline.
EngineWake waitAsTheClockReaches(EngineFixture& f, Common::SteadyTime deadline,
                                 EngineWakeOn wakeOn) {
    std::atomic<bool> ended{false};
    bool endedEarly = false;
    std::thread mover([&] {
        f.clock.advance(deadline - f.clock.now() - 1ns);
        std::this_thread::sleep_for(50ms);
        endedEarly = ended.load();
        f.clock.advance(1ns);
    });
    const EngineWake wake = f.engine->waitUntil(deadline, wakeOn);
    ended.store(true);
    mover.join();
    EXPECT_FALSE(endedEarly) << "the wait ended before the clock reached its deadline";
    return wake;
}

// The fetcher paces itself with these waits: each ends on what it asks for (used up before
// refill wanted), on its deadline, or on stop, which ends every wait.
TEST(LocalSignEngineTest, WaitsEndOnWhatTheyAskForTheirDeadlineOrStop) {
    constexpr EngineWakeOn kEither{.jobUsedUp = true, .refillWanted = true};
    EngineFixture f(1);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->readyThreads() == 1; }));

    // Refill wanted at once: a wait for it ends at once, a wait only for use-up runs out.
    auto job = makeJob("refill-wait", 0, 100000, 0, kHighestDifficulty, f.clock.now());
    f.engine->publishJob(job);
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() + 120s, kEither), EngineWake::refillWanted);
    EXPECT_TRUE(f.engine->refillIsWanted());
    EXPECT_FALSE(f.engine->jobIsUsedUp());
    const Common::SteadyTime refillDeadline = f.clock.now() + 200ms;
    EXPECT_EQ(waitAsTheClockReaches(f, refillDeadline, {.jobUsedUp = true}), EngineWake::deadline);
    EXPECT_GE(f.clock.now(), refillDeadline);

    // A job without refill or use-up: the wait runs out; a deadline already past returns at once.
    auto quiet = makeJob("quiet", 0, 100000, -1, kHighestDifficulty, f.clock.now());
    f.engine->publishJob(quiet);
    EXPECT_FALSE(f.engine->refillIsWanted());
    const Common::SteadyTime quietDeadline = f.clock.now() + 200ms;
    EXPECT_EQ(waitAsTheClockReaches(f, quietDeadline, kEither), EngineWake::deadline);
    EXPECT_GE(f.clock.now(), quietDeadline);
    const Common::SteadyTime pastAt = Common::steadyNow();
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() - 1s, kEither), EngineWake::deadline);
    EXPECT_LT(Common::steadyNow() - pastAt, 1s);

    // Two nonces with the refill on the first: used up wins over the refill it also wants.
    auto shortJob = makeJob("short", 0, 2, 0, kHighestDifficulty, f.clock.now());
    f.engine->publishJob(shortJob);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->jobIsUsedUp(); }));
    EXPECT_TRUE(f.engine->refillIsWanted());
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() + 120s, kEither), EngineWake::jobUsedUp);
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() + 200ms, {.refillWanted = true}),
              EngineWake::refillWanted);

    // Stop ends both a wait for the job and a plain sleep, promptly in real time.
    auto fresh = makeJob("fresh", 0, 100000, -1, kHighestDifficulty, f.clock.now());
    f.engine->publishJob(fresh);
    const Common::SteadyTime freshAt = Common::steadyNow();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.engine->stop();
    });
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() + 60s, kEither), EngineWake::stopped);
    const Common::SteadyTime before = Common::steadyNow();
    EXPECT_EQ(f.engine->waitUntil(f.clock.now() + 60s), EngineWake::stopped);
    stopper.join();
    EXPECT_LT(Common::steadyNow() - before, 10s);
    EXPECT_LT(Common::steadyNow() - freshAt, 14s);
}

TEST(LocalSignEngineTest, WithoutWorkersJobsAreCheckedAndTheFirstErrorKept) {
    KnownVector vector = knownVector();
    LocalSignEngine engine(0, nullptr, vector.headerDigest, vector.signature, vector.expectedHash);
    EXPECT_EQ(engine.threadCount(), 0u);
    EXPECT_TRUE(engine.attemptsSnapshot().empty());

    struct Case {
        std::size_t blobSize;
        std::int64_t nonceOffset;
        bool accepted;
    };
    const Case cases[] = {
        {96, 39, true}, {96, 92, true}, {4, 0, true},    {96, 93, false},
        {3, 0, false},  {0, 0, false},  {96, -1, false}, {96, INT64_MAX, false},
    };
    for (const Case& c : cases) {
        auto job = makeJob("shape", 0, 10, 7, 1, Common::ManualClock::kStart);
        job->hashingBlob.assign(c.blobSize, 0x11);
        job->nonceOffset = c.nonceOffset;
        if (c.accepted) {
            EXPECT_NO_THROW(engine.publishJob(job)) << c.blobSize << " " << c.nonceOffset;
        } else {
            EXPECT_THROW(engine.publishJob(job), std::invalid_argument)
                << c.blobSize << " " << c.nonceOffset;
        }
    }
    EXPECT_THROW(engine.publishJob(nullptr), std::invalid_argument);

    EXPECT_FALSE(engine.failed());
    engine.fail("first problem");
    engine.fail("second problem");
    EXPECT_TRUE(engine.failed());
    EXPECT_EQ(engine.error(), "first problem");
}

// The service watchdog reads the engine's per-worker hash counts and waits: a worker waiting for
// its first job keeps the pings (an outage is no wedge), a worker held on the hashing path (in
// the share callback, where it hashes nothing) stops them, and they come back once it hashes.
TEST(LocalSignEngineTest, WatchdogPingsWhileWorkersHashOrWaitAndStopsForAHeldOne) {
    TestSupport::NotifySocket socket;
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    EngineFixture f(1);
    System::ServiceNotifier notifier(std::chrono::seconds(4), f.clock);
    const System::PulseScope pulse(&notifier, [&f] {
        return std::vector<System::ThreadPulse>{
            {f.engine->attempts(0), f.engine->waitingForWork(0)}};
    });
    const auto period = [&] {
        notifier.statusLoopTurned();
        f.clock.advance(1s);  // a quarter of the interval: one check
    };
    const auto ping = [&](std::chrono::milliseconds within) {
        return socket.receiveMatching("WATCHDOG=1", within).has_value();
    };

    ASSERT_TRUE(EngineFixture::eventually(
        [&] { return f.engine->readyThreads() == 1 && f.engine->waitingForWork(0); }));
    notifier.ready();
    period();
    EXPECT_TRUE(ping(10s)) << "a worker waiting for work is sound";

    // Every nonce is a share; the first share holds the worker in the callback.
    std::mutex holdMutex;
    std::condition_variable released;
    bool release = false;
    bool held = false;
    f.log.hook = [&](const LocalSignJob&, std::int64_t) {
        std::unique_lock<std::mutex> lock(holdMutex);
        if (!held) {
            held = true;
            released.wait(lock, [&] { return release; });
        }
    };
    f.engine->publishJob(makeJob("held", 0, 1'000'000, -1, 1, f.clock.now()));
    ASSERT_TRUE(f.log.waitForShares(1));
    EXPECT_FALSE(f.engine->waitingForWork(0));
    // Its first pair was finished since the last ping: one more ping, then none.
    period();
    EXPECT_TRUE(ping(10s));
    for (int i = 0; i < 4; ++i) {
        period();
        EXPECT_FALSE(ping(700ms)) << i;
    }

    {
        std::lock_guard<std::mutex> lock(holdMutex);
        release = true;
    }
    released.notify_all();
    const std::uint64_t before = f.engine->attempts(0);
    ASSERT_TRUE(EngineFixture::eventually([&] { return f.engine->attempts(0) > before; }));
    period();
    EXPECT_TRUE(ping(10s));
    f.engine->stop();
    f.engine->join();
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
