/*
 * Hashes a packed group of work records on a fixed set of worker threads that live as long as the
 * hasher. hashPacked publishes the group's pointers under the mutex, bumps the generation and
 * wakes every worker. Each worker claims records two at a time from a shared atomic counter,
 * hashes a pair together and a trailing lone record alone, and the last worker to finish wakes the
 * caller. A stop condition, asked before each claim, can end a group early, and then only the
 * claimed prefix is returned. Any false hash or throw fails the whole group once all workers are
 * done.
 */
#include "mining/presigned/pool_parallel_hasher.h"

#include <algorithm>
#include <stdexcept>

#include "mining/worker_threads.h"
#include "pow/hash_region.h"
#include "pow/veltrane_power.h"

using Pow::kSignatureSize;
using Pow::PowWork;
using Pow::releaseHashMemory;
using Pow::veltranePowerHash;
using Pow::veltranePowerHashPair;
using Tavrin::kWorkRecordSize;

namespace Mining {

namespace {

using Header = PoolParallelHasher::Header;

bool proofOfWork(const Header& header, const unsigned char* signature, std::size_t signatureSize,
                 Crypto::Hash& out) {
    return veltranePowerHash(header, signature, signatureSize, out);
}

bool proofOfWorkPair(const Header& firstHeader, const unsigned char* firstSignature,
                     const Header& secondHeader, const unsigned char* secondSignature,
                     Crypto::Hash& firstOut, Crypto::Hash& secondOut) {
    return veltranePowerHashPair(PowWork{firstHeader, firstSignature, kSignatureSize},
                                 PowWork{secondHeader, secondSignature, kSignatureSize}, firstOut,
                                 secondOut);
}

// One byte less than 513 records, so at most 512 records pass.
constexpr std::size_t kLargestGroup = kWorkRecordSize * 513 - 1;

}  // namespace

PoolParallelHasher::PoolParallelHasher(unsigned threads)
    : PoolParallelHasher(threads, proofOfWork, proofOfWorkPair) {}

PoolParallelHasher::PoolParallelHasher(unsigned threads, RecordHash recordHash, PairHash pairHash)
    : recordHash(std::move(recordHash)),
      pairHash(std::move(pairHash)),
      slotCount(threads),
      attemptSlots(std::make_unique<AttemptSlot[]>(threads)) {
    // Workers start last, after every member they read has been initialised.
    startWorkerThreads(
        workers, threads, [this](unsigned k) { runWorker(k); }, [this] { stopWorkers(); });
}

void PoolParallelHasher::stopWorkers() {
    {
        Common::MutexLock lock(hasherMutex);
        // Setting the flag under the lock means a worker between its predicate check and its wait
        // cannot miss the wakeup.
        stopRequested = true;
    }
    workReady.notify_all();
}

PoolParallelHasher::~PoolParallelHasher() {
    // A worker already hashing finishes its group first, then sees stopRequested at its next wait,
    // so the joins return.
    stopWorkers();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    releaseHashMemory();
}

std::size_t PoolParallelHasher::hashPacked(const std::vector<unsigned char>& packed,
                                           std::vector<Crypto::Hash>& hashes,
                                           const StopCondition& stop) {
    if (packed.empty() || packed.size() > kLargestGroup || packed.size() % kWorkRecordSize != 0) {
        throw std::runtime_error("invalid packed work size");
    }
    if (workers.empty()) {
        // Nothing would hash the group; returning would hand back unhashed results.
        throw std::logic_error("parallel hasher has no workers");
    }
    // Sized up front so that workers write output[i] in place and no reallocation happens while
    // the group is in flight.
    hashes.resize(packed.size() / kWorkRecordSize);
    {
        Common::MutexLock lock(hasherMutex);
        input = packed.data();
        recordCount = hashes.size();
        output = hashes.data();
        // Only the address is kept. It stays valid because this call does not return before every
        // worker has finished.
        stopCondition = stop ? &stop : nullptr;
        nextRecord.store(0);
        hashFailed.store(false);
        ++groupGeneration;
        // Every worker wakes on the new generation and decrements this once, even a worker that
        // claims nothing.
        busyWorkers = workers.size();
    }
    workReady.notify_all();

    Common::MutexLock lock(hasherMutex);
    workDone.wait(lock.asUniqueLock(), [this]() REQUIRES(hasherMutex) { return busyWorkers == 0; });
    // Cleared so that no pointer into the caller's buffers outlives the call.
    input = nullptr;
    output = nullptr;
    stopCondition = nullptr;
    if (hashFailed.load()) {
        throw std::runtime_error("worker hashing failed");
    }
    // Every record claimed from the counter was hashed, and claims go in index order.
    const std::size_t hashed = std::min<std::uint64_t>(nextRecord.load(), hashes.size());
    // With 5 records and 3 workers, claims 0, 2 and 4 hash everything, and the three closing
    // claims push the counter to 12, so min gives 5. After a stop, the counter marks the end of
    // the claimed prefix, and the unhashed tail is dropped.
    hashes.resize(hashed);
    return hashed;
}

std::vector<std::uint64_t> PoolParallelHasher::attemptsSnapshot() const {
    std::vector<std::uint64_t> snapshot(slotCount);
    for (unsigned k = 0; k < slotCount; ++k) {
        // Each slot is loaded on its own with relaxed order, so the snapshot is not one instant
        // across workers.
        snapshot[k] = attemptSlots[k].count.load(std::memory_order_relaxed);
    }
    return snapshot;
}

bool PoolParallelHasher::waitingForWork(unsigned worker) const {
    // A worker number past the slots reads as not waiting instead of indexing out of range.
    return worker < slotCount && attemptSlots[worker].waiting.load(std::memory_order_relaxed);
}

void PoolParallelHasher::runWorker(unsigned worker) {
    std::uint64_t servedGeneration = 0;
    Common::MutexLock lock(hasherMutex);
    for (;;) {
        attemptSlots[worker].waiting.store(true, std::memory_order_relaxed);
        // A worker takes a group only when its generation differs from the last one it served, so
        // it serves each group once.
        workReady.wait(lock.asUniqueLock(), [&]() REQUIRES(hasherMutex) {
            return stopRequested || groupGeneration != servedGeneration;
        });
        attemptSlots[worker].waiting.store(false, std::memory_order_relaxed);
        if (stopRequested) {
            break;
        }
        servedGeneration = groupGeneration;
        // The lock is released while hashing so the other workers can wake and claim in parallel.
        lock.unlock();
        hashRecords(worker);
        lock.lock();
        if (--busyWorkers == 0) {
            workDone.notify_one();
        }
    }
    lock.unlock();
    // Each worker releases hash memory on its own thread once it leaves the loop.
    releaseHashMemory();
}

void PoolParallelHasher::hashRecords(unsigned worker) {
    // input, output, recordCount and stopCondition do not change while this group is in
    // flight. Records are claimed two at a time, so only the last claim of a group can hold a
    // single record. The stop is asked before a claim, never between a claim and its hash, so
    // the records hashed are exactly those claimed.
    Header header;
    Header secondHeader;
    for (;;) {
        try {
            if (stopCondition != nullptr && (*stopCondition)()) {
                return;
            }
        } catch (...) {
            hashFailed.store(true);
            return;
        }
        // One fetch_add reserves both i and i + 1. A claim at or past recordCount ends this
        // worker's part of the group.
        std::uint64_t i = nextRecord.fetch_add(2);
        if (i >= recordCount) {
            return;
        }
        const unsigned char* record = input + i * kWorkRecordSize;
        std::copy(record, record + kHeaderSize, header.begin());
        try {
            bool hashed = false;
            // A lone record happens only for the last record of an odd count. For example, with 5
            // records, the claim at 4 hashes alone.
            const bool pair = i + 1 < recordCount;
            if (pair) {
                const unsigned char* second = record + kWorkRecordSize;
                std::copy(second, second + kHeaderSize, secondHeader.begin());
                hashed = pairHash(header, record + kHeaderSize, secondHeader, second + kHeaderSize,
                                  output[i], output[i + 1]);
            } else {
                hashed = recordHash(header, record + kHeaderSize, kSignatureSize, output[i]);
            }
            // One relaxed add per claim, next to milliseconds of hashing.
            attemptSlots[worker].count.fetch_add(pair ? 2 : 1, std::memory_order_relaxed);
            // A false result fails the group but the worker keeps claiming. hashPacked then throws
            // after all workers finish.
            if (!hashed) {
                hashFailed.store(true);
            }
        } catch (...) {
            // A throw ends only this worker's part of the group. The others keep going until the
            // counter runs out.
            hashFailed.store(true);
            return;
        }
    }
}

}  // namespace Mining
