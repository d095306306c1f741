#pragma once

// Local-sign share path: the queue that the engine workers fill through the share callback, and
// the body of the submitter threads that group queued shares into per-job batches of at most 16
// and post them to the pool's "/share". Everything in LocalSignShareState is guarded by
// shareMutex except sharesAccepted (atomic) and shareErrorLog (its own mutex); all functions here
// are thread-safe.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"

inline constexpr std::size_t kMaxSharesPerBatch = 16;
inline constexpr std::uint64_t kShareBatchDelayMs = 200;
// A batch that keeps failing with transport errors is given up once it is older than this.
inline constexpr std::int64_t kShareBatchMaxAgeNs = 99'999'999'999;
inline constexpr std::int64_t kShareRetryDelayNs = 250'000'000;
// At most one submitter error line per this interval, across all submitters.
inline constexpr std::int64_t kShareErrorLogIntervalNs = 9'999'999'999;

// One found share, already hex-encoded on the worker that found it.
using ShareRecord = LocalSignShare;

// Up to 16 shares of one job, in the order they were found.
struct ShareBatch {
    std::string jobId;
    std::vector<ShareRecord> shares;
    std::int64_t createdAt = 0;  // steady ns when the batch was opened
};

// Rate limiter for the submitters' error lines: one line per 10 s across all submitters.
struct ShareErrorLog {
    std::mutex logMutex;
    std::int64_t lastLogAt = 0;
    std::ostream* stream = nullptr;  // standard error when null
};

// Prints "<time stamp>  <message>" unless another line was printed in the last 10 s.
void logShareError(ShareErrorLog& log, const std::string& message);

// The share state a local-sign run shares between the engine workers and the submitters.
struct LocalSignShareState {
    std::mutex shareMutex;
    std::condition_variable shareReady;
    std::deque<ShareBatch> shareQueue;
    bool submittersStop = false;
    std::uint64_t pendingShares = 0;
    std::int64_t lastSendProgress = 0;  // steady ns when a submitter last took a batch
    std::uint64_t shareBatchDelayMs = kShareBatchDelayMs;
    std::atomic<std::uint64_t> sharesAccepted{0};
    ShareErrorLog shareErrorLog;
};

// The share callback: queues one share found for `jobId`. Drops it once the submitters are told
// to stop. Called concurrently by the engine workers.
void queueShare(LocalSignShareState& state, const std::string& jobId, std::int64_t nonce,
                const std::array<unsigned char, 3309>& signature, const Crypto::Hash& pow);

// Body of one submitter thread. Returns once submittersStop is set and the queue is empty;
// never throws.
void runShareSubmitter(const ConnectionFactory& connectionFactory, LocalSignShareState& state);

// Tells the submitters to send what is queued without waiting and then to end.
void stopShareSubmitters(LocalSignShareState& state);
