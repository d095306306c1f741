/*
 * Runs queued tasks on a fixed set of worker threads that share one mutex-guarded deque and a
 * condition variable.
 */
#include "tools/pool_simulator/verifier_pool.h"

#include "pow/hash_region.h"

namespace PoolSimulation {

VerifierPool::VerifierPool(unsigned threadCount) {
    // Zero would leave queued tasks never run, so at least one thread starts.
    if (threadCount == 0) {
        threadCount = 1;
    }
    for (unsigned i = 0; i < threadCount; ++i) {
        threads.emplace_back([this] { work(); });
    }
}

VerifierPool::~VerifierPool() {
    {
        Common::MutexLock lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void VerifierPool::enqueue(std::function<void()> task) {
    {
        Common::MutexLock lock(mutex);
        tasks.push_back(std::move(task));
    }
    changed.notify_one();
}

void VerifierPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            Common::MutexLock lock(mutex);
            changed.wait(lock.asUniqueLock(),
                         [this]() REQUIRES(mutex) { return stopping || !tasks.empty(); });
            // Once stopping, workers keep taking tasks until the queue is empty, so the
            // destructor's joins wait for every queued task.
            if (tasks.empty()) {
                break;  // stopping, and every queued task has run
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // Runs outside the lock so other workers and enqueue are not blocked.
        task();
    }
    Pow::releaseHashMemory();
}

}  // namespace PoolSimulation
