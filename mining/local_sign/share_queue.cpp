/*
 * Queues found shares for the submitter threads in batches that each hold one pool's shares for
 * one job, and keeps global and per-pool tallies of pending shares and last take times. push
 * appends to the newest batch or opens another. take blocks until a batch is due, prefers the
 * current pool, and lets only one taker at a time hold a batch of a pool the run has left. Each
 * taken batch ends in done or giveBack, which undo the taken and left-pool counts that take set.
 * setCurrentPool and stop wake waiting takers and the waits on stopChanged.
 */
#include "mining/local_sign/share_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Mining {

// The global last-take time starts at construction, so the blocked-sending age counts from the
// queue's creation until the first batch is taken.
ShareQueue::ShareQueue(std::uint64_t maxPending, std::chrono::nanoseconds batchWindow,
                       const Common::Clock& clock)
    : maxPending(maxPending), queueClock(clock), createdAt(clock.now()), batchWindow(batchWindow) {
    tally.lastTakenAt = createdAt;
}

// Grows perPool on first use of a pool index. New entries start with nothing pending or taken and
// the creation time as last take. Callers hold queueMutex.
ShareQueue::PoolTally& ShareQueue::tallyOf(std::size_t pool) {
    if (pool >= perPool.size()) {
        perPool.resize(pool + 1, PoolTally{0, createdAt, 0});
    }
    return perPool[pool];
}

// Returns how many older shares were dropped to make room. After stop the share is discarded, not
// counted as dropped, and 0 is returned.
std::uint64_t ShareQueue::push(std::size_t pool, const std::string& jobId, ShareRecord share,
                               Common::SteadyTime foundAt) {
    std::uint64_t dropped = 0;
    {
        Common::MutexLock lock(queueMutex);
        if (isStopped) {
            return 0;
        }
        // A full queue loses its oldest shares: they are the likeliest to be stale anyway.
        while (maxPending != 0 && tally.pending >= maxPending && !batches.empty()) {
            ShareBatch& oldest = batches.front();
            oldest.shares.erase(oldest.shares.begin());
            --tallyOf(oldest.pool).pending;
            if (oldest.shares.empty()) {
                batches.pop_front();
            }
            --tally.pending;
            ++dropped;
        }
        tally.dropped += dropped;
        // A new batch opens when the newest one is of another pool or job or already holds
        // kMaxSharesPerBatch shares, so only the back batch ever fills up.
        if (batches.empty() || batches.back().pool != pool || batches.back().jobId != jobId ||
            batches.back().shares.size() >= kMaxSharesPerBatch) {
            batches.push_back(ShareBatch{pool, jobId, {}, foundAt, false, false});
        }
        batches.back().shares.push_back(std::move(share));
        ++tally.pending;
        ++tallyOf(pool).pending;
    }
    batchReady.notify_one();
    return dropped;
}

// Returns the index of the batch to take, or batches.size() when none is due; wakeAt then holds
// the earliest time a held-back batch becomes due, or max when there is none. Called with
// queueMutex held.
std::size_t ShareQueue::dueBatch(Common::SteadyTime now, Common::SteadyTime& wakeAt) const {
    wakeAt = Common::SteadyTime::max();
    std::size_t choice = batches.size();
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const ShareBatch& batch = batches[i];
        const bool current = batch.pool == currentPool;
        if (!current && leftPoolTakers != 0) {
            continue;  // one taker at a time for the pools the run has left
        }
        const Common::SteadyTime due = batch.createdAt + batchWindow;
        // Only the back batch, while not full, is held for its window, and not at all once
        // stopped. Example: window 2 s, back batch created at 10 s, now 11 s: it is skipped and
        // wakeAt becomes 12 s.
        if (!isStopped && i + 1 == batches.size() && batch.shares.size() < kMaxSharesPerBatch &&
            now < due) {
            wakeAt = std::min(wakeAt, due);
            continue;
        }
        // A due batch of the current pool is returned at once; otherwise the first due batch of
        // another pool is chosen.
        if (current) {
            return i;
        }
        if (choice == batches.size()) {
            choice = i;
        }
    }
    return choice;
}

// Returns false only once the queue is stopped and empty. A stopped queue hands out its remaining
// batches without waiting for their windows.
bool ShareQueue::take(ShareBatch& out) {
    Common::MutexLock lock(queueMutex);
    std::size_t index = batches.size();
    for (;;) {
        if (batches.empty() && isStopped) {
            return false;
        }
        Common::SteadyTime wakeAt{};
        index = dueBatch(queueClock.now(), wakeAt);
        if (index != batches.size()) {
            break;
        }
        if (wakeAt == Common::SteadyTime::max()) {
            batchReady.wait(lock.asUniqueLock());
        } else {
            queueClock.waitOnce(batchReady, lock.asUniqueLock(), wakeAt);
        }
    }
    takeAt(index, out);
    // Records whether the batch belongs to a left pool, so that done or giveBack release the
    // single left-pool slot.
    out.ofLeftPool = out.pool != currentPool;
    if (out.ofLeftPool) {
        ++leftPoolTakers;
    }
    return true;
}

// Moves the batch out, subtracts its shares from both tallies and records the take time that the
// blocked-sending rule reads. Callers hold queueMutex.
void ShareQueue::takeAt(std::size_t index, ShareBatch& out) {
    out = std::move(batches[index]);
    batches.erase(batches.begin() + static_cast<std::ptrdiff_t>(index));
    out.taken = true;
    const Common::SteadyTime now = queueClock.now();
    tally.pending -= out.shares.size();
    tally.lastTakenAt = now;
    PoolTally& pool = tallyOf(out.pool);
    pool.pending -= out.shares.size();
    pool.lastTakenAt = now;
    ++pool.taken;
}

// Takes the first batch of a pool that is not current and was created no earlier than notBefore.
// It bypasses the one-taker limit, so ofLeftPool is cleared and done releases only the taken
// count.
bool ShareQueue::takeStranded(std::size_t pool, Common::SteadyTime notBefore, ShareBatch& out) {
    Common::MutexLock lock(queueMutex);
    if (pool == currentPool) {
        return false;
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (batches[i].pool == pool && batches[i].createdAt >= notBefore) {
            takeAt(i, out);
            out.ofLeftPool = false;
            return true;
        }
    }
    return false;
}

// True while a batch of the pool is out with a taker, or while one created since notBefore still
// waits.
bool ShareQueue::holdsBatchOf(std::size_t pool, Common::SteadyTime notBefore) const {
    Common::MutexLock lock(queueMutex);
    if (pool < perPool.size() && perPool[pool].taken != 0) {
        return true;
    }
    return std::any_of(batches.begin(), batches.end(), [&](const ShareBatch& batch) {
        return batch.pool == pool && batch.createdAt >= notBefore;
    });
}

// A batch that was never taken and holds no left-pool slot changes nothing.
void ShareQueue::done(const ShareBatch& batch) {
    if (!batch.ofLeftPool && !batch.taken) {
        return;
    }
    {
        Common::MutexLock lock(queueMutex);
        if (batch.taken) {
            --tallyOf(batch.pool).taken;
        }
        if (batch.ofLeftPool) {
            --leftPoolTakers;
        }
    }
    batchReady.notify_all();
}

// Puts a batch back in createdAt order, ahead of the first queued batch that is younger, and
// restores its pending counts.
void ShareQueue::giveBack(ShareBatch batch) {
    {
        Common::MutexLock lock(queueMutex);
        if (batch.ofLeftPool) {
            --leftPoolTakers;
        }
        if (batch.taken) {
            --tallyOf(batch.pool).taken;
        }
        batch.ofLeftPool = false;
        batch.taken = false;
        tally.pending += batch.shares.size();
        tallyOf(batch.pool).pending += batch.shares.size();
        auto at = std::find_if(batches.begin(), batches.end(), [&](const ShareBatch& queued) {
            return queued.createdAt > batch.createdAt;
        });
        batches.insert(at, std::move(batch));
    }
    batchReady.notify_all();
}

// A batch taken as a left-pool batch may still be sent after the current pool changes.
bool ShareQueue::maySend(const ShareBatch& batch) const {
    Common::MutexLock lock(queueMutex);
    return batch.pool == currentPool || batch.ofLeftPool;
}

void ShareQueue::stop() {
    {
        Common::MutexLock lock(queueMutex);
        isStopped = true;
    }
    batchReady.notify_all();
    stopChanged.notify_all();
}

bool ShareQueue::stopped() const {
    Common::MutexLock lock(queueMutex);
    return isStopped;
}

bool ShareQueue::waitForStop(Common::SteadyTime deadline) {
    Common::MutexLock lock(queueMutex);
    return queueClock.waitUntil(stopChanged, lock.asUniqueLock(), deadline,
                                [this]() REQUIRES(queueMutex) { return isStopped; });
}

bool ShareQueue::waitForStopOrSwitch(Common::SteadyTime deadline) {
    Common::MutexLock lock(queueMutex);
    const std::uint64_t switchesBefore = poolSwitches;
    return queueClock.waitUntil(
        stopChanged, lock.asUniqueLock(), deadline,
        [&]() REQUIRES(queueMutex) { return isStopped || poolSwitches != switchesBefore; });
}

void ShareQueue::setCurrentPool(std::size_t pool, Common::SteadyTime now) {
    {
        Common::MutexLock lock(queueMutex);
        currentPool = pool;
        ++poolSwitches;
        PoolTally& tallyNow = tallyOf(pool);
        // Raising the pool's last take time to now makes the blocked-sending age of the new
        // current pool count from the switch at the earliest.
        tallyNow.lastTakenAt = std::max(tallyNow.lastTakenAt, now);
    }
    batchReady.notify_all();
    stopChanged.notify_all();
}

void ShareQueue::setBatchWindow(std::chrono::nanoseconds window) {
    {
        Common::MutexLock lock(queueMutex);
        batchWindow = window;
    }
    batchReady.notify_all();
}

ShareQueue::Counts ShareQueue::counts() const {
    Common::MutexLock lock(queueMutex);
    return tally;
}

ShareQueue::Counts ShareQueue::counts(std::size_t pool) const {
    Common::MutexLock lock(queueMutex);
    Counts result;
    result.dropped = tally.dropped;
    if (pool < perPool.size()) {
        result.pending = perPool[pool].pending;
        result.lastTakenAt = perPool[pool].lastTakenAt;
    } else {
        // A pool never seen counts nothing pending and the creation time as its last take.
        result.lastTakenAt = createdAt;
    }
    return result;
}

}  // namespace Mining
