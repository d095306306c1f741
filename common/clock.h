#pragma once

// The clock that time rules read ("is this job too old", "is the batch window over"). A run uses
// the real steady clock; a test hands a ManualClock to the parts it drives and states the times
// at which their rules must hold, instead of reading the real clock and widening windows.
// Threads still sleep on their condition variables: only the decision "is it time" reads the
// clock, and a wait for one of its deadlines wakes often enough to see a manual clock move.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/steady_clock.h"
#include "common/thread_annotations.h"

namespace Common {

class Clock {
  public:
    Clock() = default;
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The steady clock of the whole process; every part not told otherwise reads this one.
    static const Clock& real() {
        static const Clock steady;
        return steady;
    }

    virtual SteadyTime now() const { return steadyNow(); }

    // Waits on `changed` (with `lock` held, as its wait_until takes it) until `done()` holds or
    // this clock reaches `deadline`, and returns done(). On the real clock this is the condition
    // variable's own wait; on a manual clock the real sleep is cut into slices, so that a test
    // moving the clock past the deadline ends the wait within a slice.
    // `done` runs with the caller's mutex held, which the lock analysis cannot see through the
    // generic `lock`, as it cannot inside the condition variable's own wait.
    template <typename Condition, typename Lock, typename Predicate>
    bool waitUntil(Condition& changed, Lock& lock, SteadyTime deadline,
                   Predicate done) const NO_THREAD_SAFETY_ANALYSIS {
        const SteadyClock::duration slice = recheckEvery();
        if (slice == SteadyClock::duration::max()) {
            return changed.wait_until(lock, deadline, done);
        }
        while (!done()) {
            const SteadyTime at = now();
            if (at >= deadline) {
                return false;
            }
            changed.wait_until(lock, steadyNow() + std::min(slice, deadline - at));
        }
        return true;
    }

    // One wait on `changed` for a caller that looks at its state again after every wake: it ends
    // at a notification, a spurious wake, or once this clock may have reached `deadline` (on a
    // manual clock, after one slice).
    template <typename Condition, typename Lock>
    void waitOnce(Condition& changed, Lock& lock, SteadyTime deadline) const {
        const SteadyClock::duration slice = recheckEvery();
        if (slice == SteadyClock::duration::max()) {
            changed.wait_until(lock, deadline);
            return;
        }
        const SteadyTime at = now();
        if (at < deadline) {
            changed.wait_until(lock, steadyNow() + std::min(slice, deadline - at));
        }
    }

  protected:
    // How long a real sleep may last before a wait reads this clock again.
    virtual SteadyClock::duration recheckEvery() const { return SteadyClock::duration::max(); }
};

// A clock that stands still until the test moves it. It starts far from the steady clock's zero
// so that times before the start (a job received a minute ago) are still ordinary instants.
class ManualClock final : public Clock {
  public:
    static constexpr SteadyTime kStart = SteadyTime(std::chrono::hours(24 * 365));

    explicit ManualClock(SteadyTime start = kStart) : ticks(start.time_since_epoch().count()) {}

    SteadyTime now() const override { return SteadyTime(SteadyClock::duration(ticks.load())); }
    void advance(SteadyClock::duration by) { ticks.fetch_add(by.count()); }

  protected:
    SteadyClock::duration recheckEvery() const override { return std::chrono::milliseconds(1); }

  private:
    std::atomic<SteadyClock::rep> ticks;
};

}  // namespace Common
