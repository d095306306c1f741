#pragma once

// One run's stop. The run owns a StopSource; every thread and every request of the run holds a
// StopToken from it. A stop is asked for once, and its instant is kept: an activity given a grace
// period after the stop (a queued share's last attempt) is cut at that instant plus its grace, an
// activity given none (a "/work" request) at the stop itself. Time is read on the source's clock,
// so that a test driving a ManualClock states when a cut happens.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.h"

namespace Common {

class StopSource;

class StopToken {
  public:
    // A token that never stops, on the real clock.
    StopToken() = default;

    bool stopRequested() const noexcept;
    // False for a default token, which no stop can reach (nothing needs watching it).
    bool stopPossible() const noexcept { return state != nullptr; }

    // When the stop was asked for, on the source's clock; none while the run goes on.
    std::optional<SteadyTime> requestedAt() const noexcept;

    // Whether an activity given `grace` after the stop must end now.
    bool cutPassed(SteadyClock::duration grace = SteadyClock::duration::zero()) const;

    // The time left before that cut (zero once it has passed); none while the run goes on.
    std::optional<SteadyClock::duration> untilCut(
        SteadyClock::duration grace = SteadyClock::duration::zero()) const;

    // Sleeps for `duration` on the source's clock unless the cut `grace` after the stop comes
    // first; true when it came. With no grace the stop itself ends the sleep; with one, the
    // sleep ends at the stop's instant plus the grace (a drain pausing between attempts).
    bool waitFor(SteadyClock::duration duration,
                 SteadyClock::duration grace = SteadyClock::duration::zero()) const;

    // The standard token underneath, for std::stop_callback and condition_variable_any's waits.
    std::stop_token standardToken() const noexcept;

    const Clock& clock() const noexcept;

  private:
    friend class StopSource;
    struct State;
    explicit StopToken(std::shared_ptr<const State> state) : state(std::move(state)) {}

    std::shared_ptr<const State> state;
};

// Copies share one stop, as std::stop_source's do: a run's settings carry a copy of the source
// that app/ requests, and the run requests the same stop when it ends by itself.
class StopSource {
  public:
    explicit StopSource(const Clock& clock = Clock::real());

    // Asks every token's holder to stop: the instant is kept first, then the stop callbacks run
    // on this thread. Only the first call does anything; it returns true.
    bool requestStop();
    // The same with the stop's instant set at `at` (not after now): a grace counted from it is
    // partly or wholly spent already (a pipeline left for a silent pool keeps none).
    bool requestStopAsOf(SteadyTime at);

    bool stopRequested() const noexcept;
    StopToken token() const;

  private:
    std::shared_ptr<StopToken::State> state;
};

}  // namespace Common
