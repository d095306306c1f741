#pragma once

// Local-sign share path: the share callback that the engine workers fill the share queue
// through, and the body of the submitter threads that take its batches and post them to the
// pool's "/share". LocalSignShareState's members are each safe for concurrent use (the queue,
// atomics, logs with their own mutexes) except settings, fixed before the submitters start; all
// functions here are thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/run_stop.h"
#include "common/thread_annotations.h"
#include "crypto/hash.h"
#include "mining/failure_lines.h"
#include "mining/local_sign/share_queue.h"
#include "mining/pool_return_probe.h"
#include "mining/pool_roster.h"
#include "mining/retry_backoff.h"
#include "mining/thread_failures.h"
#include "monitoring/miner_monitor.h"
#include "pool/pool_connection.h"
#include "pow/veltrane_power.h"

namespace Mining {

// How long a batch may collect shares before a submitter takes it.
inline constexpr std::chrono::milliseconds kShareBatchDelay{200};
// A batch this old is given up: not sent again, and not sent at all if still queued.
inline constexpr std::chrono::seconds kShareBatchMaxAge{100};
// The pause after a first transport failure; consecutive failures double it up to 5 s.
inline constexpr std::chrono::milliseconds kShareRetryDelay{250};
inline constexpr std::chrono::seconds kShareRetryMaxDelay{5};
inline constexpr std::chrono::seconds kShareRetryAfterCap{10};
// At most one submitter error line per this interval, across all submitters; so for the drop
// line.
inline constexpr std::chrono::seconds kShareErrorLogInterval{10};
// Shares waiting to be taken by a submitter; beyond this the oldest are dropped. Well above the
// 255 of the run's blocked-sending rule, so that rule still sees a stalled pool.
inline constexpr std::uint64_t kMaxPendingShares = 1024;
// How long a request in flight to a pool the run has left may go on (see ShareSubmitterSettings).
inline constexpr std::chrono::seconds kLeftPoolGrace{2};
// After the run's stop, what is queued gets one last attempt; requests still running this long
// after the stop are cut.
inline constexpr std::chrono::seconds kShareStopDeadline{2};

// The line about shares dropped from a full queue, on a rate-limited log: every dropped share is
// counted in exactly one line, at most one line per interval (10 s): a drop prints at once when
// the last line is older than that, the drops that came sooner wait for reportDroppedShares
// (called by the run's status loop), and the stop reports what is left.
// The drop line: "coda share piena: scartate le <count> share meno recenti".
std::string shareDropMessage(std::uint64_t count);

// Prints the drop line for the shares dropped and not yet reported, if any, once the interval
// since the last line has passed; `atStop` prints it regardless (the final report).
void reportDroppedShares(RateLimitedLog& log, bool atStop = false) EXCLUDES(log.logMutex);

// Limits and pauses of the share path; tests shorten them.
struct ShareSubmitterSettings {
    std::uint64_t maxPendingShares = kMaxPendingShares;  // 0: no bound
    std::chrono::nanoseconds maxBatchAge = kShareBatchMaxAge;
    std::chrono::nanoseconds stopDeadline = kShareStopDeadline;
    RetryBackoffSettings backoff{kShareRetryDelay, kShareRetryMaxDelay, kShareRetryAfterCap};
    // A request in flight to a pool the run has just left may finish within this; then it is
    // cut, so that its submitter serves the current pool. A pool that answers at all answers
    // well within it, so its shares are not sent twice.
    std::chrono::nanoseconds leftPoolGrace = kLeftPoolGrace;
};

// The share state a local-sign run shares between the engine workers and the submitters. Batch
// windows and ages, pauses and the line intervals are timed on `clock`, which must outlive it.
struct LocalSignShareState {
    explicit LocalSignShareState(const ShareSubmitterSettings& settings = {},
                                 const Common::Clock& clock = Common::Clock::real())
        : settings(settings), queue(settings.maxPendingShares, kShareBatchDelay, clock) {
        shareErrorLog.interval = kShareErrorLogInterval;
        shareErrorLog.clock = &clock;
        shareDropLog.interval = kShareErrorLogInterval;
        shareDropLog.clock = &clock;
    }

    const ShareSubmitterSettings settings;
    ShareQueue queue;
    std::atomic<std::uint64_t> sharesAccepted{0};
    std::atomic<std::uint64_t> sharesRejected{0};
    // The run's stop, set before the submitters start: requests still running
    // settings.stopDeadline after it are cut. A default token never cuts.
    Common::StopToken stop;
    RateLimitedLog shareErrorLog;  // the submitters' error lines: one per 10 s
    RateLimitedLog shareDropLog;   // the drop line (see shareDropMessage)
    // Hears of answered and dropped shares; not owned, set before the submitters start.
    Monitoring::MinerMonitor* monitor = nullptr;
    // Keeps a submitter's unexpected failure; not owned, set before the submitters start.
    ThreadFailures* failures = nullptr;
};

// The share callback: queues one share found for `jobId`, dropping the oldest queued shares
// when settings.maxPendingShares are already waiting (and saying so on the drop log). Drops it
// once the submitters are told to stop. Called concurrently by the engine workers.
void queueShare(LocalSignShareState& state, std::size_t pool, const std::string& jobId,
                std::int64_t nonce, const Pow::Signature& signature, const Crypto::Hash& pow);

// Body of one submitter thread: each batch goes to the pool that issued its job. Returns once
// the queue is stopped and empty; never throws: an unexpected failure (a broken lock, no memory)
// ends the thread and is kept in state.failures for the run to end on.
void runShareSubmitter(PoolRoster& roster, LocalSignShareState& state);

// A return probe's proof that `pool`, left because its shares could not be sent, takes shares
// again: one of its batches still within its age is sent on a connection of its own (cut at the
// run's stop). An answer, accepted or refused, is counted like a submitter's; without one the
// batch goes back to the queue. While a submitter holds the pool's only batches, there is no
// proof yet (unanswered); with no batch of it at all, noBatch.
ShareProof proveWithStrandedBatch(PoolRoster& roster, LocalSignShareState& state, std::size_t pool,
                                  const Common::StopToken& stop);

// Closes the queue once the engine no longer finds shares (the run calls it after its stop and
// the engine's join): the submitters send what is queued without waiting and then end. Queued
// batches go out at once, failed ones are tried again at the base pace, and settings.stopDeadline
// after the run's stop (state.stop) requests in progress are cut and what is left is dropped.
// The queue takes no more shares from here on, so the drop line reports the last drops now.
void stopShareSubmitters(LocalSignShareState& state);

}  // namespace Mining
