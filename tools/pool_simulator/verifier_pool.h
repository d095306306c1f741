#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace PoolSimulation {

// A few threads that do the simulator's slow work (hashing, signing, verifying) so that the
// connection threads only wait, and the number of 16 MiB hash regions stays bounded.
// Thread-safe.
class VerifierPool {
  public:
    explicit VerifierPool(unsigned threads);
    ~VerifierPool();
    VerifierPool(const VerifierPool&) = delete;
    VerifierPool& operator=(const VerifierPool&) = delete;

    // Queues a task; the future reports its result or exception.
    template <typename Result>
    std::future<Result> submit(std::function<Result()> task) {
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
        std::future<Result> result = packaged->get_future();
        enqueue([packaged] { (*packaged)(); });
        return result;
    }

  private:
    void enqueue(std::function<void()> task);
    void work();

    Common::Mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::vector<std::thread> threads;
};

}  // namespace PoolSimulation
