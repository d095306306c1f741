#include "system/timer.h"

#include <stdexcept>

#include "common/steady_clock.h"
#include "system/interrupted_exception.h"

namespace System {

namespace {
// The largest millisecond count whose nanosecond form still fits the steady clock.
constexpr int64_t kLargestDeadlineMs = 9223372036854;
constexpr int64_t kNanosecondsPerMs = 1000000;
}  // namespace

TimerDeadline Timer::deadlineFor(Common::SteadyTime now, std::chrono::nanoseconds duration) {
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t nowMs = nowNs / kNanosecondsPerMs;
    const int64_t durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (durationMs <= 0) {
        return TimerDeadline(std::chrono::milliseconds(nowMs + 1));
    }
    // Rounding now up keeps a positive sleep from ending before its full duration.
    const int64_t deadline = nowMs + durationMs + (nowNs % kNanosecondsPerMs != 0 ? 1 : 0);
    if (deadline > kLargestDeadlineMs) {
        throw std::overflow_error("Timer deadline exceeds steady clock range");
    }
    return TimerDeadline(std::chrono::milliseconds(deadline));
}

void Timer::sleep(std::chrono::nanoseconds duration) {
    if (dispatcher.takeInterrupted()) {
        throw InterruptedException();
    }
    const TimerDeadline deadline = deadlineFor(Common::steadyNow(), duration);

    DispatcherContext* context = dispatcher.currentContext();
    bool interrupted = false;
    context->interruptProcedure = [this, context, deadline, &interrupted] {
        dispatcher.removeTimer(deadline, context);
        interrupted = true;
        dispatcher.pushContext(context);
    };
    dispatcher.addTimer(deadline, context);
    dispatcher.dispatch();
    context->interruptProcedure = nullptr;
    // Normally gone already; a context woken some other way must not leave its entry behind.
    dispatcher.removeTimer(deadline, context);
    // The flag is consumed either way: this interruption has been delivered.
    const bool flagged = dispatcher.takeInterrupted();
    if (interrupted || flagged) {
        throw InterruptedException();
    }
}

}  // namespace System
