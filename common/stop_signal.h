#pragma once

#include <atomic>

// Process-wide stop request: 0 at start, set to 1 by the SIGINT/SIGTERM handler; app/ polls it
// and requests the run's stop. It must stay lock-free so that storing from a signal handler is
// safe.
namespace Common {

extern std::atomic<int> stopSignalled;

}  // namespace Common
