/*
 * Defines the process-wide stop flag, refusing to compile where it is not lock-free.
 */
#include "common/stop_signal.h"

static_assert(std::atomic<int>::is_always_lock_free,
              "the stop flag is written from a signal handler and must be lock-free");

namespace Common {

std::atomic<int> stopSignalled{0};

}  // namespace Common
