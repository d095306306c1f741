#include "mining/local_sign/share_queue.h"

#include <utility>

#include "mining/steady_time.h"

namespace Mining {

ShareQueue::ShareQueue(std::uint64_t maxPending, std::int64_t batchWindowNs)
    : maxPending(maxPending), batchWindowNs(batchWindowNs) {
    tally.lastTakenAt = steadyNanoseconds();
}

std::uint64_t ShareQueue::push(const std::string& jobId, ShareRecord share, std::int64_t foundAt) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (isStopped) {
            return 0;
        }
        // A full queue loses its oldest shares: they are the likeliest to be stale anyway.
        while (maxPending != 0 && tally.pending >= maxPending && !batches.empty()) {
            std::vector<ShareRecord>& oldest = batches.front().shares;
            oldest.erase(oldest.begin());
            if (oldest.empty()) {
                batches.pop_front();
            }
            --tally.pending;
            ++dropped;
        }
        tally.dropped += dropped;
        if (batches.empty() || batches.back().jobId != jobId ||
            batches.back().shares.size() >= kMaxSharesPerBatch) {
            batches.push_back(ShareBatch{jobId, {}, foundAt});
        }
        batches.back().shares.push_back(std::move(share));
        ++tally.pending;
    }
    batchReady.notify_one();
    return dropped;
}

bool ShareQueue::take(ShareBatch& out) {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (batches.empty()) {
            if (isStopped) {
                return false;
            }
            batchReady.wait(lock);
            continue;
        }
        const ShareBatch& front = batches.front();
        const std::int64_t due = front.createdAt + batchWindowNs;
        if (isStopped || batches.size() > 1 || front.shares.size() >= kMaxSharesPerBatch ||
            steadyNanoseconds() >= due) {
            break;
        }
        batchReady.wait_until(lock, steadyTimePoint(due));
    }
    out = std::move(batches.front());
    batches.pop_front();
    tally.pending -= out.shares.size();
    tally.lastTakenAt = steadyNanoseconds();
    return true;
}

void ShareQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        isStopped = true;
    }
    batchReady.notify_all();
    stopChanged.notify_all();
}

bool ShareQueue::stopped() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    return isStopped;
}

bool ShareQueue::waitForStop(std::int64_t deadlineNs) {
    std::unique_lock<std::mutex> lock(queueMutex);
    return stopChanged.wait_until(lock, steadyTimePoint(deadlineNs), [this] { return isStopped; });
}

void ShareQueue::setBatchWindow(std::int64_t windowNs) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        batchWindowNs = windowNs;
    }
    batchReady.notify_all();
}

ShareQueue::Counts ShareQueue::counts() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    return tally;
}

}  // namespace Mining
