#pragma once

// The miner's steady time: every deadline, age and pause is a point or a duration on this clock.
// Wall-clock time is used only for time stamps and request identifiers.

#include <chrono>

namespace Common {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline SteadyTime steadyNow() {
    return std::chrono::steady_clock::now();
}

// A duration in milliseconds with its fraction, as the timing figures of replies and diagnostic
// lines show it.
inline double millisecondsOf(SteadyClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace Common
