#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/thread_annotations.h"
#include "tools/pool_simulator/share_checks.h"
#include "tools/pool_simulator/simulator_settings.h"
#include "tools/pool_simulator/verifier_pool.h"

namespace PoolSimulation {

// An HTTP reply as the pool logic wants it sent.
struct PoolReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// The pool's side of both mining modes, without any I/O: hands out local-sign jobs (seed per
// miner secret) and presigned batches (records signed with the simulator's own key), verifies
// every share it is sent, and keeps the counters that tests assert on. Thread-safe: state is
// under one mutex, the slow crypto runs on the verifier pool without it.
class SimulatedPool {
  public:
    SimulatedPool(SimulatorSettings settings, unsigned verifierThreads);

    // POST "/work": a body with "secret" is a local-sign request, one without is presigned.
    // wrongProtocol answers with another protocol tag and registers nothing.
    PoolReply work(const Common::JsonValue& body, bool wrongProtocol);
    // POST "/share"; stale answers a presigned batch with status "stale" without checking.
    PoolReply share(const Common::JsonValue& body, bool stale);

    // A request that a fault answered instead of the pool: counted, and its "request_id"
    // (if any) recorded, like any other.
    void noteUnanswered(const std::string& path, const std::string& body);

    // A request body that is not JSON at all.
    PoolReply malformedBody(const std::string& what);

    void changeSettings(const Common::JsonValue& changes);
    // Every miner secret gets a new seed (and so a new mining key) from the next job on.
    void rotateSeeds();

    // Counters of the pool logic (see the README for the members).
    Common::JsonValue stats() const;

  private:
    struct LocalJob {
        std::shared_ptr<const MinerPublicKey> publicKey;
        std::vector<unsigned char> blob;
        int64_t nonceOffset = 0;
        int64_t start = 0;
        int64_t count = 0;
        int64_t difficulty = 1;
        std::set<int64_t> acceptedNonces;
    };
    struct Batch {
        std::shared_ptr<const std::string> records;
        int64_t count = 0;
        int64_t difficulty = 1;
        bool answered = false;
    };

    PoolReply localSignWork(const Common::JsonValue& body, bool wrongProtocol);
    PoolReply presignedWork(const Common::JsonValue& body, bool wrongProtocol);
    PoolReply localSignShare(const Common::JsonValue& body, const std::string& jobId);
    PoolReply presignedShare(const Common::JsonValue& body, const std::string& jobId, bool stale);
    PoolReply malformed(const std::string& what);
    void reject(const std::string& reason) REQUIRES(mutex);
    std::array<unsigned char, 32> derive(const std::string& tag, const std::string& data) const;

    mutable Common::Mutex mutex;
    SimulatorSettings settings GUARDED_BY(mutex);
    // Thread-safe on their own: the slow work runs without the mutex.
    VerifierPool verifiers;
    RecordSigner recordSigner;
    uint64_t seedEpoch GUARDED_BY(mutex) = 0;
    uint64_t nextJob GUARDED_BY(mutex) = 0;
    uint64_t nextBatch GUARDED_BY(mutex) = 0;
    std::map<std::string, std::shared_ptr<const MinerPublicKey>> keysBySeed GUARDED_BY(mutex);
    std::map<std::string, LocalJob> localJobs GUARDED_BY(mutex);
    std::map<std::string, Batch> batches GUARDED_BY(mutex);

    // Counters.
    uint64_t workRequests GUARDED_BY(mutex) = 0;
    uint64_t shareRequests GUARDED_BY(mutex) = 0;
    uint64_t accepted GUARDED_BY(mutex) = 0;
    uint64_t rejected GUARDED_BY(mutex) = 0;
    std::map<std::string, uint64_t> rejectedReasons GUARDED_BY(mutex);
    uint64_t duplicates GUARDED_BY(mutex) = 0;
    uint64_t stale GUARDED_BY(mutex) = 0;
    uint64_t missed GUARDED_BY(mutex) = 0;
    uint64_t releases GUARDED_BY(mutex) = 0;
    uint64_t batchesAnswered GUARDED_BY(mutex) = 0;
    uint64_t duplicateSubmissions GUARDED_BY(mutex) = 0;
    uint64_t unknownJobs GUARDED_BY(mutex) = 0;
    uint64_t inFlight GUARDED_BY(mutex) = 0;
    uint64_t peakInFlight GUARDED_BY(mutex) = 0;
    uint64_t malformedRequests GUARDED_BY(mutex) = 0;
    std::string lastMalformed GUARDED_BY(mutex);
    uint64_t maxSharesPerRequest GUARDED_BY(mutex) = 0;
    std::vector<std::string> requestIds GUARDED_BY(mutex);
    std::set<std::string> seeds GUARDED_BY(mutex);
};

}  // namespace PoolSimulation
