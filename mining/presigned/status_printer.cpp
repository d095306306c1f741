#include "mining/presigned/status_printer.h"

#include "mining/steady_time.h"

namespace Mining {

namespace {

constexpr double kNanosecondsPerSecond = 1e9;
// A sample older than this (ns) is no longer needed once the next one is older too.
constexpr std::int64_t kWindowNs = 599'999'999'999;
// Intervals this short (ns) count as 1 ms so a forced line never divides by zero.
constexpr std::int64_t kShortestIntervalNs = 1'000'000;
constexpr double kShortestIntervalSeconds = 0.001;

double intervalSeconds(std::int64_t nanoseconds) {
    if (nanoseconds <= kShortestIntervalNs) {
        return kShortestIntervalSeconds;
    }
    return static_cast<double>(nanoseconds) / kNanosecondsPerSecond;
}

}  // namespace

PresignedStatusPrinter::PresignedStatusPrinter(unsigned statusInterval, std::ostream& out)
    : PresignedStatusPrinter(statusInterval, out, steadyNanoseconds, timeStamp) {}

PresignedStatusPrinter::PresignedStatusPrinter(unsigned statusInterval, std::ostream& out,
                                               SteadyClock clock, StampSource stamp)
    : statusInterval(statusInterval),
      out(out),
      clock(std::move(clock)),
      stamp(std::move(stamp)),
      startTime(this->clock()),
      lastPrintTime(startTime) {
    samples.push_back({startTime, 0});
}

bool PresignedStatusPrinter::maybePrint(bool force, const PresignedTotals& totals) {
    std::int64_t now = clock();
    std::int64_t sinceNs = now - lastPrintTime;
    double since = static_cast<double>(sinceNs) / kNanosecondsPerSecond;
    if (!force && since < static_cast<double>(statusInterval)) {
        return false;
    }

    samples.push_back({now, totals.attempts});
    while (samples.size() >= 3 && now - samples[1].at > kWindowNs) {
        samples.pop_front();
    }

    const Sample& oldest = samples.front();
    double tenMinuteRate =
        static_cast<double>(totals.attempts - oldest.attempts) / intervalSeconds(now - oldest.at);
    double rate =
        static_cast<double>(totals.attempts - attemptsAtLastPrint) / intervalSeconds(sinceNs);

    out << formatPresignedStatusLine(stamp(), rate, tenMinuteRate, totals, now - startTime)
        << std::flush;
    printed = true;
    lastPrintTime = now;
    attemptsAtLastPrint = totals.attempts;
    return true;
}

}  // namespace Mining
