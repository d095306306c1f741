#pragma once

// Starting a set of worker threads all or none: when one cannot be started (no memory, a thread
// limit), those already running are told to stop and are joined before the failure goes on, so
// that no thread is left running on an object whose construction failed.

#include <functional>
#include <thread>
#include <vector>

namespace Mining {

// Starts `count` threads running `body(k)` for k = 0..count-1 into `threads` (empty, owned by
// the caller, which joins them). If a start throws, calls `stopStarted`, joins what started and
// rethrows.
void startWorkerThreads(std::vector<std::thread>& threads, unsigned count,
                        const std::function<void(unsigned)>& body,
                        const std::function<void()>& stopStarted);

}  // namespace Mining
