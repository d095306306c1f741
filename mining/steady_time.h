#pragma once

// Steady-clock time as signed 64-bit nanoseconds, the unit of every deadline and age in the
// mining code, and the matching condition-variable time point.

#include <chrono>
#include <cstdint>

namespace Mining {

inline std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::chrono::steady_clock::time_point steadyTimePoint(std::int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace Mining
