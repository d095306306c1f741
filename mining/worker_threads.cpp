/*
 * Starts worker threads all or none: each runs body with its own index, and a failed start stops,
 * joins and drops those already running before the exception goes on.
 */
#include "mining/worker_threads.h"

namespace Mining {

void startWorkerThreads(std::vector<std::thread>& threads, unsigned count,
                        const std::function<void(unsigned)>& body,
                        const std::function<void()>& stopStarted) {
    threads.reserve(count);
    try {
        for (unsigned k = 0; k < count; ++k) {
            threads.emplace_back(body, k);
        }
    } catch (...) {
        // Comes before the joins so that the started bodies can end and each join can return.
        stopStarted();
        for (std::thread& thread : threads) {
            thread.join();
        }
        threads.clear();
        throw;
    }
}

}  // namespace Mining
