#pragma once

// PoolParallelHasher: a fixed set of worker threads that hash one packed group of presigned work
// records (64-byte header digest followed by a kSignatureSize-byte signature) at a time and return
// one proof-of-work hash per record. hashPacked is called by one thread at a time; construction and
// destruction happen on that same owner thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "crypto/hash.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"

namespace Mining {

// The pool's record size is a header digest followed by one proof-of-work signature.
static_assert(Tavrin::kWorkRecordSize == sizeof(Pow::HeaderDigest) + Pow::kSignatureSize);

class PoolParallelHasher {
  public:
    using Header = Pow::HeaderDigest;
    static constexpr std::size_t kHeaderSize = sizeof(Header);
    static constexpr std::size_t kMaxRecords = 512;

    // Hashes one record: header digest, signature, result. Returns false on failure.
    using RecordHash = std::function<bool(const Header& header, const unsigned char* signature,
                                          std::size_t signatureSize, Crypto::Hash& out)>;
    // Hashes two records at once (signatures of kSignatureSize bytes). Returns false on failure.
    using PairHash = std::function<bool(
        const Header& firstHeader, const unsigned char* firstSignature, const Header& secondHeader,
        const unsigned char* secondSignature, Crypto::Hash& firstOut, Crypto::Hash& secondOut)>;

    // Starts `threads` workers hashing with the proof of work. Each worker takes two records at a
    // time and hashes them together (the two-input hash is faster per record); a group with an odd
    // record count ends with one single hash.
    explicit PoolParallelHasher(unsigned threads);
    // Same with other hash functions (tests use them to count calls and make records fail).
    PoolParallelHasher(unsigned threads, RecordHash recordHash, PairHash pairHash);
    ~PoolParallelHasher();

    PoolParallelHasher(const PoolParallelHasher&) = delete;
    PoolParallelHasher& operator=(const PoolParallelHasher&) = delete;

    // Asked by each worker before it takes more records; true ends the group early. Called by
    // the worker threads concurrently, so it must be thread-safe (an atomic flag, for one).
    using StopCondition = std::function<bool()>;

    // Hashes the records of `packed` (1..512 records) into `hashes`, entry i for record i, and
    // returns how many were hashed: all of them, unless `stop` turned true during the group.
    // Then the workers finish the records they hold and take no more, so the hashed records
    // are always the first ones: `hashes` is cut to the returned count. Throws "invalid packed
    // work size" for a bad size (nothing hashed) and "worker hashing failed" once all workers
    // are done when any record failed.
    std::size_t hashPacked(const std::vector<unsigned char>& packed,
                           std::vector<Crypto::Hash>& hashes, const StopCondition& stop = {});

    unsigned threadCount() const { return static_cast<unsigned>(workers.size()); }
    // Records hashed by each worker so far, read without a lock (monitoring).
    std::vector<std::uint64_t> attemptsSnapshot() const;
    // Whether the worker is parked until the next group (the service watchdog).
    bool waitingForWork(unsigned worker) const;

  private:
    // One per worker, alone in its cache line.
    struct alignas(64) AttemptSlot {
        std::atomic<std::uint64_t> count{0};
        std::atomic<bool> waiting{false};
    };

    void runWorker(unsigned worker);
    // Tells every worker to end once it is between groups; joins none.
    void stopWorkers() EXCLUDES(hasherMutex);
    // Unchecked: reads the group's input, output and stop condition without the lock, as they
    // are set under it before the group starts and stay fixed until every worker is done.
    void hashRecords(unsigned worker) NO_THREAD_SAFETY_ANALYSIS;

    const RecordHash recordHash;
    const PairHash pairHash;
    const unsigned slotCount;  // attempt slots, one per worker
    std::unique_ptr<AttemptSlot[]> attemptSlots;
    Common::Mutex hasherMutex;
    std::condition_variable workReady;
    std::condition_variable workDone;
    std::vector<std::thread> workers;
    bool stopRequested GUARDED_BY(hasherMutex) = false;
    std::uint64_t groupGeneration GUARDED_BY(hasherMutex) = 0;
    std::uint64_t busyWorkers GUARDED_BY(hasherMutex) = 0;
    std::atomic<std::uint64_t> nextRecord{0};
    std::atomic<bool> hashFailed{false};
    const unsigned char* input GUARDED_BY(hasherMutex) = nullptr;
    std::size_t recordCount GUARDED_BY(hasherMutex) = 0;
    Crypto::Hash* output GUARDED_BY(hasherMutex) = nullptr;
    // The current group's; null: never stop.
    const StopCondition* stopCondition GUARDED_BY(hasherMutex) = nullptr;
};

}  // namespace Mining
