/*
 * Prints a status line at most once per statusInterval seconds, or at once when forced, with the
 * rate since the previous line and a rate over about ten minutes. The constructor seeds a deque
 * with a zero-attempt sample at the start time. Each printed line appends a (time, attempts)
 * sample and drops old ones, so the oldest remaining sample is the base of the longer rate.
 */
#include "mining/presigned/status_printer.h"

#include <chrono>

namespace Mining {

namespace {

using std::chrono::nanoseconds;

// A sample older than this is no longer needed once the next one is older too.
constexpr nanoseconds kWindow{599'999'999'999};
// Intervals this short count as 1 ms so a forced line never divides by zero.
constexpr nanoseconds kShortestInterval = std::chrono::milliseconds(1);
constexpr double kShortestIntervalSeconds = 0.001;

double intervalSeconds(nanoseconds interval) {
    // A forced line just after the previous one gives zero or near-zero intervals, which are
    // counted as 0.001 s.
    if (interval <= kShortestInterval) {
        return kShortestIntervalSeconds;
    }
    return std::chrono::duration<double>(interval).count();
}

}  // namespace

PresignedStatusPrinter::PresignedStatusPrinter(unsigned statusInterval, std::ostream& out,
                                               const Common::Clock& clock)
    : PresignedStatusPrinter(statusInterval, out, clock, timeStamp) {}

PresignedStatusPrinter::PresignedStatusPrinter(unsigned statusInterval, std::ostream& out,
                                               const Common::Clock& clock, StampSource stamp)
    : statusInterval(statusInterval),
      out(out),
      clock(clock),
      stamp(std::move(stamp)),
      startTime(clock.now()),
      lastPrintTime(startTime) {
    samples.push_back({startTime, 0});
}

bool PresignedStatusPrinter::maybePrint(bool force, const PresignedTotals& totals) {
    const Common::SteadyTime now = clock.now();
    const nanoseconds sinceLast = now - lastPrintTime;
    const double since = std::chrono::duration<double>(sinceLast).count();
    if (!force && since < static_cast<double>(statusInterval)) {
        return false;
    }

    samples.push_back({now, totals.attempts});
    // The front is dropped only when the second sample is also past the window, so the span stays
    // near ten minutes and at least two samples are kept. With samples at 0, 300 and 700 s and a
    // line at 1000 s, the 0 s sample goes and the span is 700 s.
    while (samples.size() >= 3 && now - samples[1].at > kWindow) {
        samples.pop_front();
    }

    const Sample& oldest = samples.front();
    double tenMinuteRate =
        static_cast<double>(totals.attempts - oldest.attempts) / intervalSeconds(now - oldest.at);
    double rate =
        static_cast<double>(totals.attempts - attemptsAtLastPrint) / intervalSeconds(sinceLast);

    out << formatPresignedStatusLine(stamp(), rate, tenMinuteRate, totals,
                                     nanoseconds(now - startTime).count())
        << std::flush;
    printed = true;
    lastPrintTime = now;
    attemptsAtLastPrint = totals.attempts;
    return true;
}

}  // namespace Mining
