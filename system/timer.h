#pragma once

#include <chrono>

#include "system/dispatcher.h"

namespace System {

// Suspends the calling context of a dispatcher for a while; other contexts run meanwhile.
// Not thread-safe: used only by the dispatcher's thread.
class Timer {
  public:
    explicit Timer(Dispatcher& dispatcher) : dispatcher(dispatcher) {}

    // Wakes on a whole-millisecond deadline no earlier than the duration from now (a zero or
    // negative duration waits for the next millisecond). Throws InterruptedException when the
    // context is interrupted, std::overflow_error when the deadline is out of the clock's range.
    void sleep(std::chrono::nanoseconds duration);

    // The deadline, in steady-clock milliseconds, that sleep uses for a duration started at nowNs.
    static int64_t deadlineFor(int64_t nowNs, std::chrono::nanoseconds duration);

  private:
    Dispatcher& dispatcher;
};

}  // namespace System
