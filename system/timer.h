#pragma once

#include <chrono>

#include "common/steady_clock.h"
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

    // The deadline that sleep uses for a duration started at `now`.
    static TimerDeadline deadlineFor(Common::SteadyTime now, std::chrono::nanoseconds duration);

  private:
    Dispatcher& dispatcher;
};

}  // namespace System
