/*
 * Runs the local-sign mining workers. Each thread checks the consensus hash against a known
 * vector, then repeatedly claims two nonces from the current job's shared counter, writes them
 * into its own copy of the hashing blob, signs each header digest and hashes header and signature
 * together, passing hashes that meet the difficulty to onShare. The controlling thread publishes
 * jobs and keys under engineMutex and waits on engineChanged for the workers' signals that a job
 * wants a refill or is used up; stop ends both those waits and the hash loop.
 */
#include "mining/local_sign/engine.h"

#include <optional>
#include <stdexcept>

#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "mining/worker_threads.h"
#include "pow/hash_region.h"
#include "pow/veltrane_power.h"

using Identity::WorkSigner;
using Pow::HeaderDigest;
using Pow::headerDigest;
using Pow::meetsDifficulty;
using Pow::PowWork;
using Pow::releaseHashMemory;
using Pow::Signature;
using Pow::signingMessage;
using Pow::veltranePowerHash;
using Pow::veltranePowerHashPair;

namespace Mining {

namespace {

// Releases the calling thread's proof-of-work memory however the worker ends.
struct HashMemoryRelease {
    // Runs on every exit from runWorker, including a throw from the self-test or the hash loop.
    ~HashMemoryRelease() { releaseHashMemory(); }
};

}  // namespace

LocalSignEngine::LocalSignEngine(unsigned threads, ShareCallback onShare,
                                 const HeaderDigest& testHeader,
                                 const std::vector<unsigned char>& testSignature,
                                 const Crypto::Hash& testHash, const Common::Clock& clock)
    : threads(threads),
      onShare(std::move(onShare)),
      testHeader(testHeader),
      testSignature(testSignature),
      testHash(testHash),
      steadyClock(clock),
      attemptSlots(std::make_unique<AttemptSlot[]>(threads)) {
    startWorkerThreads(
        workers, threads, [this](unsigned k) { runWorker(k); }, [this] { stop(); });
}

LocalSignEngine::~LocalSignEngine() {
    // Workers are stopped and joined before the job is dropped and the key wiped, since a running
    // worker may still copy both.
    stop();
    join();
    Common::MutexLock lock(engineMutex);
    currentJob.reset();
    Crypto::wipe(signingKey.data(), signingKey.size());
}

namespace {

void checkNonceSlot(const LocalSignJob* job) {
    // Requires four writable nonce bytes inside the blob: for a 76-byte blob the offset may run
    // from 0 to 72. The size check comes first, so size() - 4 cannot wrap below zero.
    if (job == nullptr || job->nonceOffset < 0 || job->hashingBlob.size() < 4 ||
        job->nonceOffset > static_cast<std::int64_t>(job->hashingBlob.size() - 4)) {
        throw std::invalid_argument("job nonce slot outside its hashing blob");
    }
}

}  // namespace

void LocalSignEngine::publishJob(std::shared_ptr<LocalSignJob> job) {
    checkNonceSlot(job.get());
    {
        Common::MutexLock lock(engineMutex);
        // Clearing both flags and bumping the generation in one locked step keeps a flag raised
        // for the old job from being read as one for the new job.
        currentJob = std::move(job);
        refillWanted = false;
        jobUsedUp = false;
        jobGeneration.fetch_add(1);
    }
    engineChanged.notify_all();
}

void LocalSignEngine::publishJob(std::shared_ptr<LocalSignJob> job, const SigningKey& key) {
    checkNonceSlot(job.get());
    {
        Common::MutexLock lock(engineMutex);
        // An unchanged key keeps its version, so workers keep their expanded signers instead of
        // rebuilding them.
        if (signingKey != key) {
            signingKey = key;
            ++signingKeyVersion;
        }
        currentJob = std::move(job);
        refillWanted = false;
        jobUsedUp = false;
        jobGeneration.fetch_add(1);
    }
    engineChanged.notify_all();
}

void LocalSignEngine::clearFetcherWake() {
    Common::MutexLock lock(engineMutex);
    fetcherWake = false;
}

void LocalSignEngine::wakeFetcher() {
    {
        Common::MutexLock lock(engineMutex);
        fetcherWake = true;
    }
    engineChanged.notify_all();
}

// Neither notifies the workers nor changes the generation; they pick up the new key the next time
// they take a job.
void LocalSignEngine::setSigningKey(const SigningKey& key) {
    Common::MutexLock lock(engineMutex);
    signingKey = key;
    ++signingKeyVersion;
}

EngineWake LocalSignEngine::waitUntil(Common::SteadyTime deadline, EngineWakeOn wakeOn) {
    Common::MutexLock lock(engineMutex);
    // The checks run in priority order: a stop outranks a wake, which outranks a used-up job,
    // which outranks a refill request. deadline means none of the requested conditions holds.
    auto woken = [&]() REQUIRES(engineMutex) {
        if (stopRequested) {
            return EngineWake::stopped;
        }
        if (wakeOn.woken && fetcherWake) {
            return EngineWake::woken;
        }
        if (wakeOn.jobUsedUp && jobUsedUp) {
            return EngineWake::jobUsedUp;
        }
        if (wakeOn.refillWanted && refillWanted) {
            return EngineWake::refillWanted;
        }
        return EngineWake::deadline;
    };
    const auto due = [&]() REQUIRES(engineMutex) { return woken() != EngineWake::deadline; };
    steadyClock.waitUntil(engineChanged, lock.asUniqueLock(), deadline, due);
    const EngineWake wake = woken();
    // Only the wake flag is consumed here; the job flags stay set until the next publishJob clears
    // them.
    if (wake == EngineWake::woken) {
        fetcherWake = false;
    }
    return wake;
}

void LocalSignEngine::stop() {
    {
        Common::MutexLock lock(engineMutex);
        stopRequested = true;
    }
    // stopRequested serves the waits under the mutex, while stopFast lets the hash loop check for
    // a stop without taking the lock.
    stopFast.store(true);
    engineChanged.notify_all();
}

bool LocalSignEngine::isStopRequested() const {
    Common::MutexLock lock(engineMutex);
    return stopRequested;
}

void LocalSignEngine::join() {
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void LocalSignEngine::fail(const std::string& message) {
    {
        Common::MutexLock lock(engineMutex);
        // Only the first failure message is kept; later ones from other workers are dropped.
        if (firstError.empty()) {
            firstError = message;
        }
    }
    failedFlag.store(true);
}

bool LocalSignEngine::refillIsWanted() const {
    Common::MutexLock lock(engineMutex);
    return refillWanted;
}

bool LocalSignEngine::jobIsUsedUp() const {
    Common::MutexLock lock(engineMutex);
    return jobUsedUp;
}

std::string LocalSignEngine::error() const {
    Common::MutexLock lock(engineMutex);
    return firstError;
}

std::uint64_t LocalSignEngine::attempts(unsigned worker) const {
    // Relaxed loads: each counter is exact on its own, but the counters are not read at one
    // instant. An index of threads or more reads as 0.
    return worker < threads ? attemptSlots[worker].count.load(std::memory_order_relaxed) : 0;
}

std::vector<std::uint64_t> LocalSignEngine::attemptsSnapshot() const {
    std::vector<std::uint64_t> snapshot(threads);
    for (unsigned k = 0; k < threads; ++k) {
        snapshot[k] = attemptSlots[k].count.load(std::memory_order_relaxed);
    }
    return snapshot;
}

bool LocalSignEngine::waitingForWork(unsigned worker) const {
    return worker < threads && attemptSlots[worker].waiting.load(std::memory_order_relaxed);
}

std::uint64_t LocalSignEngine::totalAttempts() const {
    std::uint64_t total = 0;
    for (unsigned k = 0; k < threads; ++k) {
        total += attemptSlots[k].count.load(std::memory_order_relaxed);
    }
    return total;
}

void LocalSignEngine::runWorker(unsigned worker) {
    HashMemoryRelease release;
    try {
        // ready counts only workers whose self-test passed; a failing worker records its error and
        // ends without hashing.
        selfTest();
        ready.fetch_add(1);
        hashJobs(worker);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("worker failed");
    }
}

void LocalSignEngine::selfTest() const {
    const HeaderDigest& header = testHeader;
    // The two-input hash runs with the known vector in each position beside a different work
    // item (other header and signature), whose two results must agree; then the single hash.
    // The pair goes first so that the thread maps its region once, at the size pairs need.
    HeaderDigest otherHeader = header;
    // One bit of the header's first byte and one of the signature's middle byte are flipped, so
    // the other work item differs in both inputs.
    otherHeader[0] ^= 0x01;
    std::vector<unsigned char> otherSignature = testSignature;
    if (!otherSignature.empty()) {
        otherSignature[otherSignature.size() / 2] ^= 0x01;
    }
    const PowWork known{header, testSignature.data(), testSignature.size()};
    const PowWork other{otherHeader, otherSignature.data(), otherSignature.size()};
    Crypto::Hash knownFirst{};
    Crypto::Hash otherSecond{};
    Crypto::Hash otherFirst{};
    Crypto::Hash knownSecond{};
    Crypto::Hash single{};
    // Besides matching the known hash in both pair positions and when hashed alone, the other item
    // must hash the same in both positions and differ from the known hash.
    if (!veltranePowerHashPair(known, other, knownFirst, otherSecond) ||
        !veltranePowerHashPair(other, known, otherFirst, knownSecond) ||
        !veltranePowerHash(header, testSignature, single) || knownFirst != testHash ||
        knownSecond != testHash || single != testHash || otherFirst != otherSecond ||
        otherFirst == testHash) {
        throw std::runtime_error("per-thread consensus self-test failed");
    }
}

void LocalSignEngine::flagIfCurrent(const LocalSignJob* job, bool LocalSignEngine::*flag) {
    {
        Common::MutexLock lock(engineMutex);
        // A worker still on a replaced job leaves the new job's flags alone.
        if (currentJob.get() != job) {
            return;
        }
        this->*flag = true;
    }
    engineChanged.notify_all();
}

void LocalSignEngine::hashJobs(unsigned worker) {
    std::atomic<std::uint64_t>& workerAttempts = attemptSlots[worker].count;
    std::shared_ptr<LocalSignJob> job;
    std::uint64_t generation = 0;
    std::vector<unsigned char> blob;
    // The worker's own key copy, expanded once into a signer and rebuilt only when the key changes.
    SigningKey key{};
    std::uint64_t keyVersion = 0;
    std::optional<WorkSigner> signer;
    // Reused for every pair of nonces.
    HeaderDigest headers[2];
    Signature signatures[2];
    Crypto::Hash hashes[2];
    // Wipes the worker's key copy on every return, including a throw.
    struct KeyWipe {
        SigningKey& key;
        ~KeyWipe() { Crypto::wipe(key.data(), key.size()); }
    } keyWipe{key};

    while (!stopFast.load(std::memory_order_relaxed)) {
        if (!job || jobGeneration.load() != generation) {
            bool keyChanged = false;
            {
                Common::MutexLock lock(engineMutex);
                // Waits for a stop or for a job whose generation this worker has not yet seen; the
                // waiting flag makes the wait visible to waitingForWork.
                attemptSlots[worker].waiting.store(true, std::memory_order_relaxed);
                engineChanged.wait(lock.asUniqueLock(), [&]() REQUIRES(engineMutex) {
                    return stopRequested || (currentJob && jobGeneration.load() != generation);
                });
                attemptSlots[worker].waiting.store(false, std::memory_order_relaxed);
                if (stopRequested) {
                    return;
                }
                job = currentJob;
                generation = jobGeneration.load();
                if (!signer || keyVersion != signingKeyVersion) {
                    key = signingKey;
                    keyVersion = signingKeyVersion;
                    keyChanged = true;
                }
                // The blob is copied so that writing nonces into it never touches the job shared
                // with the other workers.
                blob = job->hashingBlob;
            }
            if (keyChanged) {
                // The key is expanded outside the lock, so a slow rebuild does not hold up the
                // other workers or the publisher.
                signer.emplace(key);
            }
        }

        // Two nonces per step, hashed together; the range's odd last nonce is hashed alone.
        const std::int64_t first = job->nextNonce.fetch_add(2);
        // The counter is shared by all workers of the job, so each claim is a distinct pair. Once
        // it passes endNonce or the lifetime runs out, the job is flagged as used up and the
        // worker sleeps until a new generation.
        if (first >= job->endNonce || steadyClock.now() - job->receivedAt >= job->lifetime) {
            flagIfCurrent(job.get(), &LocalSignEngine::jobUsedUp);
            Common::MutexLock lock(engineMutex);
            attemptSlots[worker].waiting.store(true, std::memory_order_relaxed);
            engineChanged.wait(lock.asUniqueLock(), [&]() REQUIRES(engineMutex) {
                return stopRequested || jobGeneration.load() != generation;
            });
            attemptSlots[worker].waiting.store(false, std::memory_order_relaxed);
            if (stopRequested) {
                return;
            }
            continue;
        }
        // Example: with endNonce 11, the claim at 10 hashes nonce 10 alone, and a claim at 12
        // finds the job used up.
        const int count = first + 1 < job->endNonce ? 2 : 1;
        // A refill is asked for when refillAt falls on either nonce of the pair, since claims step
        // by two and first alone could pass over it.
        if (first == job->refillAt || (count == 2 && first + 1 == job->refillAt)) {
            flagIfCurrent(job.get(), &LocalSignEngine::refillWanted);
        }

        for (int k = 0; k < count; ++k) {
            const std::uint32_t slot = static_cast<std::uint32_t>(first + k);
            for (int i = 0; i < 4; ++i) {
                // The nonce's low 32 bits are written little-endian: nonce 258 puts bytes 2, 1, 0,
                // 0 at the offset.
                blob[job->nonceOffset + i] = static_cast<unsigned char>(slot >> (8 * i));
            }
            headers[k] = headerDigest(blob.data(), blob.size());
            const HeaderDigest message = signingMessage(headers[k]);
            signer->sign(message.data(), message.size(), signatures[k]);
        }
        bool hashed = false;
        if (count == 2) {
            hashed = veltranePowerHashPair(
                PowWork{headers[0], signatures[0].data(), signatures[0].size()},
                PowWork{headers[1], signatures[1].data(), signatures[1].size()}, hashes[0],
                hashes[1]);
        } else {
            hashed = veltranePowerHash(headers[0], signatures[0].data(), signatures[0].size(),
                                       hashes[0]);
        }
        if (!hashed) {
            // A hashing failure ends this worker through runWorker, which records the message with
            // fail.
            throw std::runtime_error("worker hashing failed");
        }
        workerAttempts.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        for (int k = 0; k < count; ++k) {
            if (meetsDifficulty(hashes[k], static_cast<std::uint64_t>(job->difficulty))) {
                onShare(*job, first + k, signatures[k], hashes[k]);
            }
        }
    }
}

}  // namespace Mining
