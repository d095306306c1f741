#pragma once

// LocalSignEngine owns the local-sign worker threads: each worker takes two nonces at a time from
// the current job's shared counter, signs each nonce's header digest with the mining key, hashes
// both (header and signature) together with the two-input proof of work (a range's odd last nonce
// alone) and hands every share to a callback. Jobs and the key come from the work fetcher, which
// paces its requests by waiting on the engine. All public members are thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "crypto/hash.h"
#include "identity/mining_key.h"
#include "pow/veltrane_power.h"

namespace Mining {

// One local-sign job, shared between the fetcher that builds it and the workers that hash it.
struct LocalSignJob {
    static constexpr std::chrono::nanoseconds kLifetime = std::chrono::seconds(60);

    std::size_t pool = 0;  // the pool that issued it (its shares go there only)
    std::string jobId;
    std::vector<unsigned char> hashingBlob;
    std::int64_t nonceOffset = 0;  // little-endian 32-bit nonce slot inside hashingBlob
    std::int64_t endNonce = 0;     // first nonce past the job's range
    std::int64_t refillAt = 0;     // taking this nonce asks the fetcher for the next job
    std::int64_t difficulty = 1;   // read as unsigned 64-bit by the share test
    std::int64_t height = 0;
    Common::SteadyTime receivedAt{};  // on the engine's clock
    std::chrono::nanoseconds lifetime = kLifetime;
    std::atomic<std::int64_t> nextNonce{0};
};

// What ended a wait on the engine, see LocalSignEngine::waitUntil.
enum class EngineWake { stopped, woken, jobUsedUp, refillWanted, deadline };

// Which of the current job's states end a wait besides stop and the deadline.
struct EngineWakeOn {
    bool jobUsedUp = false;
    bool refillWanted = false;
    bool woken = true;  // wakeFetcher
};

class LocalSignEngine {
  public:
    using SigningKey = Identity::SigningSecretKey;
    // Called on the worker thread that found the share, with no engine lock held, so workers
    // call it concurrently and it may publish a job or stop the engine. `job` stays valid for
    // the call only. The worker hashes nothing until it returns.
    using ShareCallback =
        std::function<void(const LocalSignJob& job, std::int64_t nonce,
                           const Pow::Signature& signature, const Crypto::Hash& pow)>;

    // Starts `threads` workers at once; each checks the known vector (testHeader, testSignature,
    // testHash) before it hashes anything, then waits for the first job. A job's age and every
    // wait's deadline are read on `clock`, which must outlive the engine.
    LocalSignEngine(unsigned threads, ShareCallback onShare, const Pow::HeaderDigest& testHeader,
                    const std::vector<unsigned char>& testSignature, const Crypto::Hash& testHash,
                    const Common::Clock& clock = Common::Clock::real());
    ~LocalSignEngine();

    LocalSignEngine(const LocalSignEngine&) = delete;
    LocalSignEngine& operator=(const LocalSignEngine&) = delete;

    // Makes `job` current; workers move to it at their next nonce. Throws std::invalid_argument
    // for a job whose nonce slot does not fit in its blob.
    void publishJob(std::shared_ptr<LocalSignJob> job);
    // The same with the key to sign it with, both made current together: no worker ever signs
    // a job with another job's key.
    void publishJob(std::shared_ptr<LocalSignJob> job, const SigningKey& key);
    void setSigningKey(const SigningKey& key);

    // Waits until stop is requested, wakeFetcher is called, the current job is used up or wants
    // a refill (each but the stop only when asked for in `wakeOn`), or the engine's clock
    // reaches `deadline`, and says which; when several hold, the first in that order. A wake
    // is taken by the wait it ends (or the next one). A deadline already past returns at once.
    EngineWake waitUntil(Common::SteadyTime deadline, EngineWakeOn wakeOn = {});
    // Ends the fetcher's wait: something it must look at changed (another pool became current).
    void wakeFetcher();
    // Drops a wake not yet taken by a wait.
    void clearFetcherWake();

    void stop() EXCLUDES(engineMutex);
    bool isStopRequested() const;
    // Joins every worker (after stop); safe to call more than once.
    void join();

    // Records the first failure message and sets failed; it does not stop anything.
    void fail(const std::string& message) EXCLUDES(engineMutex);
    std::string error() const;
    bool failed() const { return failedFlag.load(); }
    unsigned readyThreads() const { return ready.load(); }
    // The current job's state as the fetcher sees it (diagnostics and tests).
    bool refillIsWanted() const;
    bool jobIsUsedUp() const;

    unsigned threadCount() const { return threads; }
    // The clock of job ages and wait deadlines; the fetcher paces itself on it.
    const Common::Clock& clock() const { return steadyClock; }
    std::uint64_t attempts(unsigned worker) const;
    std::vector<std::uint64_t> attemptsSnapshot() const;
    std::uint64_t totalAttempts() const;
    // Whether the worker is parked until a job (or a new one) arrives (the service watchdog).
    bool waitingForWork(unsigned worker) const;

  private:
    // One per worker, alone in its cache line.
    struct alignas(64) AttemptSlot {
        std::atomic<std::uint64_t> count{0};
        std::atomic<bool> waiting{false};
    };
    static_assert(sizeof(AttemptSlot) == 64);

    void runWorker(unsigned worker);
    void hashJobs(unsigned worker);
    void selfTest() const;
    // Marks the job's state (refill or used up) only when it is still current.
    void flagIfCurrent(const LocalSignJob* job, bool LocalSignEngine::*flag) EXCLUDES(engineMutex);

    const unsigned threads;
    const ShareCallback onShare;
    const Pow::HeaderDigest testHeader;
    const std::vector<unsigned char> testSignature;
    const Crypto::Hash testHash;
    const Common::Clock& steadyClock;

    mutable Common::Mutex engineMutex;
    std::condition_variable engineChanged;
    std::shared_ptr<LocalSignJob> currentJob GUARDED_BY(engineMutex);
    std::atomic<std::uint64_t> jobGeneration{0};
    SigningKey signingKey GUARDED_BY(engineMutex){};
    std::uint64_t signingKeyVersion GUARDED_BY(engineMutex) = 0;
    bool stopRequested GUARDED_BY(engineMutex) = false;
    bool fetcherWake GUARDED_BY(engineMutex) = false;
    std::atomic<bool> stopFast{false};
    bool refillWanted GUARDED_BY(engineMutex) = false;
    bool jobUsedUp GUARDED_BY(engineMutex) = false;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> failedFlag{false};
    std::string firstError GUARDED_BY(engineMutex);

    std::unique_ptr<AttemptSlot[]> attemptSlots;
    std::vector<std::thread> workers;
};

}  // namespace Mining
