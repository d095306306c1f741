#pragma once

// Hash rates over sliding windows, from samples of the per-thread attempt counters taken at
// regular times (the monitoring listener's timer, never the hashing threads). Keeps the totals
// for the longest window and the per-thread counters for a shorter one, so that its memory stays
// small with many threads. External synchronization required.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace Monitoring {

class RateHistory {
  public:
    // Keeps enough samples for rates over `longest` and per-thread rates over `perThread`.
    RateHistory(std::chrono::nanoseconds longest, std::chrono::nanoseconds perThread);

    // Adds a sample taken at the steady-clock time `nowNs`; samples come in time order and the
    // counters never go down.
    void add(std::int64_t nowNs, std::vector<std::uint64_t> perThreadAttempts);

    // Attempts per second between the newest sample and the one `window` before it, or the
    // oldest one when the history is shorter. 0 with fewer than two samples.
    double rate(std::chrono::nanoseconds window) const;
    // The same per thread over the per-thread window; empty with fewer than two samples of the
    // same thread count.
    std::vector<double> perThreadRates() const;

    std::size_t size() const { return samples.size(); }

  private:
    struct Sample {
        std::int64_t at = 0;
        std::uint64_t total = 0;
        std::vector<std::uint64_t> perThread;  // emptied once older than the per-thread window
    };

    // The newest sample at least `window` older than the newest one, else the oldest with
    // per-thread counters (perThreadOnly) or the oldest of all.
    const Sample* baseline(std::chrono::nanoseconds window, bool perThreadOnly) const;

    const std::chrono::nanoseconds longest;
    const std::chrono::nanoseconds perThreadWindow;
    std::deque<Sample> samples;
};

}  // namespace Monitoring
