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

}  // namespace Common
