#pragma once

// Local-sign share path: the queue that the engine workers fill through the share callback, and
// the body of the submitter threads that group queued shares into per-job batches of at most 16
// and post them to the pool's "/share". Everything in LocalSignShareState is guarded by
// shareMutex except settings (fixed before the submitters start), sharesAccepted and
// stopDeadline (atomics), and the two logs (their own mutexes); all functions here are
// thread-safe.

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
#include "mining/retry_backoff.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"

namespace Mining {

inline constexpr std::size_t kMaxSharesPerBatch = 16;
inline constexpr std::uint64_t kShareBatchDelayMs = 200;
// A batch older than this is given up: not sent again, and not sent at all if still queued.
inline constexpr std::int64_t kShareBatchMaxAgeNs = 99'999'999'999;
// The pause after a first transport failure; consecutive failures double it up to 5 s.
inline constexpr std::int64_t kShareRetryDelayNs = 250'000'000;
inline constexpr std::int64_t kShareRetryMaxDelayNs = 5'000'000'000;
inline constexpr std::int64_t kShareRetryAfterCapNs = 10'000'000'000;
// At most one submitter error line per this interval, across all submitters.
inline constexpr std::int64_t kShareErrorLogIntervalNs = 9'999'999'999;
// Shares waiting to be taken by a submitter; beyond this the oldest are dropped. Well above the
// 255 of the run's blocked-sending rule, so that rule still sees a stalled pool.
inline constexpr std::uint64_t kMaxPendingShares = 1024;
// After the stop, what is queued gets one last attempt; requests still running this long after
// the stop are cut.
inline constexpr std::int64_t kShareStopDeadlineNs = 2'000'000'000;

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

// Rate limiter for the line about shares dropped from a full queue: the drops are counted and
// reported together, at most one line per 10 s.
struct ShareDropLog {
    std::mutex logMutex;
    std::int64_t lastLogAt = 0;
    std::uint64_t unreported = 0;
    std::ostream* stream = nullptr;  // standard error when null
};

// The drop line: "coda share piena: scartate le <count> share meno recenti".
std::string shareDropMessage(std::uint64_t count);

// Limits and pauses of the share path; tests shorten them.
struct ShareSubmitterSettings {
    std::uint64_t maxPendingShares = kMaxPendingShares;  // 0: no bound
    std::int64_t maxBatchAgeNs = kShareBatchMaxAgeNs;
    std::int64_t stopDeadlineNs = kShareStopDeadlineNs;
    RetryBackoffSettings backoff{kShareRetryDelayNs, kShareRetryMaxDelayNs, kShareRetryAfterCapNs};
};

// The share state a local-sign run shares between the engine workers and the submitters.
struct LocalSignShareState {
    ShareSubmitterSettings settings;  // set before the submitters start
    std::mutex shareMutex;
    std::condition_variable shareReady;
    std::condition_variable stopChanged;  // wakes submitters pausing between attempts
    std::deque<ShareBatch> shareQueue;
    bool submittersStop = false;
    std::uint64_t pendingShares = 0;
    std::uint64_t droppedShares = 0;    // dropped from a full queue, over the whole run
    std::int64_t lastSendProgress = 0;  // steady ns when a submitter last took a batch
    std::uint64_t shareBatchDelayMs = kShareBatchDelayMs;
    std::atomic<std::uint64_t> sharesAccepted{0};
    RequestDeadline stopDeadline{0};  // set at stop: requests still running then are cut
    ShareErrorLog shareErrorLog;
    ShareDropLog shareDropLog;
};

// The share callback: queues one share found for `jobId`, dropping the oldest queued shares
// when settings.maxPendingShares are already waiting. Drops it once the submitters are told to
// stop. Called concurrently by the engine workers.
void queueShare(LocalSignShareState& state, const std::string& jobId, std::int64_t nonce,
                const std::array<unsigned char, Pow::kSignatureSize>& signature,
                const Crypto::Hash& pow);

// Body of one submitter thread. Returns once submittersStop is set and the queue is empty;
// never throws.
void runShareSubmitter(const ConnectionFactory& connectionFactory, LocalSignShareState& state);

// Tells the submitters to send what is queued without waiting and then to end: queued batches
// go out at once, failed ones are tried again at the base pace, and settings.stopDeadlineNs
// after this call requests in progress are cut and what is left is dropped.
void stopShareSubmitters(LocalSignShareState& state);

}  // namespace Mining
