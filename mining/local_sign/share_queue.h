#pragma once

// ShareQueue holds the shares that the engine workers found until a submitter takes them: per-job
// batches of at most kMaxSharesPerBatch shares in the order found, each bound to the pool that
// issued its job, bounded so that a stalled pool cannot grow it without limit (the oldest shares
// go first). Batches of the pool being mined come first; at most one submitter at a time works
// on the batches of pools the run has left, so that a dead pool cannot take every submitter
// from the live one. It also carries the stop that ends the submitters. Safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "pool/pool_messages.h"

namespace Mining {

inline constexpr std::size_t kMaxSharesPerBatch = 16;

// One found share, already hex-encoded on the worker that found it.
using ShareRecord = Tavrin::LocalSignShare;

// Up to kMaxSharesPerBatch shares of one job, in the order they were found.
struct ShareBatch {
    std::size_t pool = 0;  // the pool that issued the job; the batch is sent there only
    std::string jobId;
    std::vector<ShareRecord> shares;
    Common::SteadyTime createdAt{};  // when the batch was opened, on the queue's clock
    bool ofLeftPool = false;         // taken while its pool was not the current one (see done())
    bool taken = false;              // handed out by the queue and not yet done or given back
};

class ShareQueue {
  public:
    // The figures the run's status line and blocked-sending rule read, taken together.
    struct Counts {
        std::uint64_t pending = 0;         // shares queued, not yet taken
        std::uint64_t dropped = 0;         // dropped from a full queue since construction
        Common::SteadyTime lastTakenAt{};  // the last take, or construction (queue's clock)
    };

    // `maxPending` of 0: no bound. A batch that is the last in the queue and not full is taken
    // only once it has been open for `batchWindow`, so that shares found close together go in
    // one request. Windows, takes and waits are timed on `clock`, which must outlive the queue.
    ShareQueue(std::uint64_t maxPending, std::chrono::nanoseconds batchWindow,
               const Common::Clock& clock = Common::Clock::real());

    ShareQueue(const ShareQueue&) = delete;
    ShareQueue& operator=(const ShareQueue&) = delete;

    // Adds `share` to the last batch when that is `jobId`'s of `pool` and not full, else to a new
    // batch opened at `foundAt` (on the queue's clock). When maxPending shares are already queued,
    // the oldest are dropped first; returns how many. After stop() the share is not queued (0).
    std::uint64_t push(std::size_t pool, const std::string& jobId, ShareRecord share,
                       Common::SteadyTime foundAt);

    // Waits until a batch is due and moves it into `out`: a batch once another batch is behind
    // it, it is full, its window has passed or the queue is stopped; the current pool's first,
    // another pool's only while no other taker works on one. Returns false only when the queue
    // is stopped and empty.
    bool take(ShareBatch& out);
    // The taker has finished with a batch take() gave it.
    void done(const ShareBatch& batch);
    // The taker gives a batch back unsent (its pool was left while it held it): it is queued
    // again, ahead of the newer batches, and take() decides anew who sends it.
    void giveBack(ShareBatch batch);
    // Whether the taker of `batch` may go on sending it: always for the current pool's batches,
    // and for another pool's only when it was taken as such (the one taker those get).
    bool maySend(const ShareBatch& batch) const;

    // A return probe's proof: moves the oldest queued batch of `pool`, a pool the run has left,
    // opened no earlier than `notBefore`, into `out` without waiting (done() or giveBack() after).
    // Returns false when there is none.
    bool takeStranded(std::size_t pool, Common::SteadyTime notBefore, ShareBatch& out);
    // Whether a batch of `pool` opened no earlier than `notBefore` is queued, or a taker holds
    // one of its batches.
    bool holdsBatchOf(std::size_t pool, Common::SteadyTime notBefore) const;

    // Makes every batch due at once, refuses further shares and wakes every waiting caller.
    void stop();
    bool stopped() const;
    // Waits until stop() or the queue's clock reaches `deadline`; returns stopped().
    bool waitForStop(Common::SteadyTime deadline);
    // The same, ending early also when the current pool changes: a taker pausing over a batch
    // of a pool the run just left gives it back at once. Returns whether it ended early.
    bool waitForStopOrSwitch(Common::SteadyTime deadline);

    // The pool being mined; its blocked-sending clock starts again no earlier than `now`.
    void setCurrentPool(std::size_t pool, Common::SteadyTime now);
    void setBatchWindow(std::chrono::nanoseconds batchWindow);
    // The clock of batch windows, takes and waits.
    const Common::Clock& clock() const { return queueClock; }
    // All pools together.
    Counts counts() const;
    // One pool's shares (dropped: all pools).
    Counts counts(std::size_t pool) const;

  private:
    struct PoolTally {
        std::uint64_t pending = 0;
        Common::SteadyTime lastTakenAt{};
        unsigned taken = 0;  // its batches held by takers
    };
    PoolTally& tallyOf(std::size_t pool) REQUIRES(queueMutex);
    // Removes batches[index] into `out` as taken, counting the take.
    void takeAt(std::size_t index, ShareBatch& out) REQUIRES(queueMutex);
    // The index of the batch take() may give now, or batches.size() when none.
    std::size_t dueBatch(Common::SteadyTime now, Common::SteadyTime& wakeAt) const
        REQUIRES(queueMutex);

    const std::uint64_t maxPending;
    const Common::Clock& queueClock;
    const Common::SteadyTime createdAt;

    mutable Common::Mutex queueMutex;
    std::condition_variable batchReady;   // a share was queued, the pool changed or the stop
    std::condition_variable stopChanged;  // the queue stopped or the current pool changed
    std::deque<ShareBatch> batches GUARDED_BY(queueMutex);
    std::chrono::nanoseconds batchWindow GUARDED_BY(queueMutex);
    bool isStopped GUARDED_BY(queueMutex) = false;
    std::size_t currentPool GUARDED_BY(queueMutex) = 0;
    std::uint64_t poolSwitches GUARDED_BY(queueMutex) = 0;
    unsigned leftPoolTakers GUARDED_BY(queueMutex) = 0;
    Counts tally GUARDED_BY(queueMutex);                    // all pools
    std::vector<PoolTally> perPool GUARDED_BY(queueMutex);  // grows as pools appear
};

}  // namespace Mining
