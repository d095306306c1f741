#pragma once

// Steady-clock time as signed 64-bit nanoseconds, the unit of every deadline and age in the
// mining code, and the matching condition-variable time point.

#include <chrono>
#include <cstdint>

#include "common/steady_clock.h"

namespace Mining {

inline std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Common::steadyNow().time_since_epoch())
        .count();
}

inline Common::SteadyTime steadyTimePoint(std::int64_t nanoseconds) {
    return Common::SteadyTime(std::chrono::duration_cast<Common::SteadyTime::duration>(
        std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace Mining
