#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "system/dispatcher.h"

namespace System {

// Runs `work` in the current context while a watcher spawned on the dispatcher sleeps for
// `timeout`. If the watcher wakes first it calls `onTimeout`, which must make the work's pending
// wait end (for instance by closing its socket). Returns true when the time-out fired; whatever
// the work threw is then dropped. Otherwise rethrows the work's exception, or returns false.
bool runWithTimeout(Dispatcher& dispatcher, std::chrono::milliseconds timeout,
                    const std::function<void()>& onTimeout, const std::function<void()>& work);

// The two bounds of runWithProgressTimeout; 0 means no such bound.
struct ProgressBounds {
    std::chrono::milliseconds silence{0};  // the progress stands still this long
    std::chrono::milliseconds overall{0};  // the work has run this long, moving or not
    // Once the arrivals have started, fewer than floorBytes of them in any floorWindow.
    std::uint64_t floorBytes = 0;
    std::chrono::milliseconds floorWindow{0};
};

// Which bound ended the work, if any.
enum class TimeoutCause { none, silence, overall, belowFloor };

// Like runWithTimeout, for work that may legitimately take long as long as it keeps moving: the
// watcher samples `progress` (any count that changes while the work moves on, such as bytes
// transferred) several times per silence bound, and calls `onTimeout` once the count has not
// changed for `bounds.silence`, or once `bounds.overall` has passed since the start. Returns the
// bound that fired (the work's exception is then dropped); otherwise rethrows the work's
// exception, or returns TimeoutCause::none. `progress` runs on the watcher, between waits.
// `arrivals` (when given with a floor) counts what the work receives: from the first sample at
// which it has moved, every floor window must see it grow by the floor's bytes.
TimeoutCause runWithProgressTimeout(Dispatcher& dispatcher, const ProgressBounds& bounds,
                                    const std::function<uint64_t()>& progress,
                                    const std::function<void()>& onTimeout,
                                    const std::function<void()>& work,
                                    const std::function<uint64_t()>& arrivals = {});

}  // namespace System
