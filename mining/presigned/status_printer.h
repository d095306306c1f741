#pragma once

// Periodic status line of the presigned run: the current rate since the previous line, a
// ten-minute average kept from a queue of samples, the run's totals and its uptime, all timed on
// the run's clock. The time-stamp source can be injected for tests. Not thread-safe: the run's
// main thread owns it.

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "mining/console.h"

namespace Mining {

class PresignedStatusPrinter {
  public:
    using StampSource = std::function<std::string()>;  // "%H:%M:%S" text

    // The uptime counts from now on `clock`, which is not owned and must outlive the printer.
    // statusInterval is in seconds.
    PresignedStatusPrinter(unsigned statusInterval, std::ostream& out,
                           const Common::Clock& clock = Common::Clock::real());
    PresignedStatusPrinter(unsigned statusInterval, std::ostream& out, const Common::Clock& clock,
                           StampSource stamp);

    // Prints the status line when the interval has passed since the previous line, or at once
    // when forced. Returns whether a line was printed.
    bool maybePrint(bool force, const PresignedTotals& totals);

    // Whether any line has been printed yet in this run.
    bool printedAny() const { return printed; }

  private:
    struct Sample {
        Common::SteadyTime at;
        std::uint64_t attempts;
    };

    unsigned statusInterval;
    std::ostream& out;
    const Common::Clock& clock;
    StampSource stamp;
    Common::SteadyTime startTime;
    Common::SteadyTime lastPrintTime;
    std::uint64_t attemptsAtLastPrint = 0;
    std::deque<Sample> samples;
    bool printed = false;
};

}  // namespace Mining
