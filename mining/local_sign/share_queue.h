#pragma once

// ShareQueue holds the shares that the engine workers found until a submitter takes them: per-job
// batches of at most kMaxSharesPerBatch shares in the order found, bounded so that a stalled pool
// cannot grow it without limit (the oldest shares go first). It also carries the stop that ends
// the submitters. Safe for concurrent use.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pool/pool_messages.h"

namespace Mining {

inline constexpr std::size_t kMaxSharesPerBatch = 16;

// One found share, already hex-encoded on the worker that found it.
using ShareRecord = Tavrin::LocalSignShare;

// Up to kMaxSharesPerBatch shares of one job, in the order they were found.
struct ShareBatch {
    std::string jobId;
    std::vector<ShareRecord> shares;
    std::int64_t createdAt = 0;  // steady ns when the batch was opened
};

class ShareQueue {
  public:
    // The figures the run's status line and blocked-sending rule read, taken together.
    struct Counts {
        std::uint64_t pending = 0;     // shares queued, not yet taken
        std::uint64_t dropped = 0;     // dropped from a full queue since construction
        std::int64_t lastTakenAt = 0;  // steady ns of the last take, or of construction
    };

    // `maxPending` of 0: no bound. A batch that is alone in the queue and not full is taken only
    // once it has been open for `batchWindowNs`, so that shares found close together go in one
    // request.
    ShareQueue(std::uint64_t maxPending, std::int64_t batchWindowNs);

    ShareQueue(const ShareQueue&) = delete;
    ShareQueue& operator=(const ShareQueue&) = delete;

    // Adds `share` to the last batch when that is `jobId`'s and not full, else to a new batch
    // opened at `foundAt` (steady ns). When maxPending shares are already queued, the oldest are
    // dropped first; returns how many. After stop() the share is not queued (0 returned).
    std::uint64_t push(const std::string& jobId, ShareRecord share, std::int64_t foundAt);

    // Waits until a batch is due and moves it into `out`: the front batch once another batch is
    // behind it, it is full, its window has passed or the queue is stopped. Returns false only
    // when the queue is stopped and empty.
    bool take(ShareBatch& out);

    // Makes every batch due at once, refuses further shares and wakes every waiting caller.
    void stop();
    bool stopped() const;
    // Waits until stop() or the steady-clock `deadlineNs`; returns stopped().
    bool waitForStop(std::int64_t deadlineNs);

    void setBatchWindow(std::int64_t batchWindowNs);
    Counts counts() const;

  private:
    const std::uint64_t maxPending;

    mutable std::mutex queueMutex;
    std::condition_variable batchReady;   // a share was queued or the queue stopped
    std::condition_variable stopChanged;  // the queue stopped
    std::deque<ShareBatch> batches;
    std::int64_t batchWindowNs;
    bool isStopped = false;
    Counts tally;
};

}  // namespace Mining
