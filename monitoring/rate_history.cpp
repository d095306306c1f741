/*
 * Stores timed samples of the per-thread attempt counters in a deque and trims it on each add. A
 * rate is the difference between the newest sample and a chosen older baseline, as attempts per
 * second, for the total or per thread.
 */
#include "monitoring/rate_history.h"

#include <utility>

namespace Monitoring {

namespace {

constexpr double kNanosecondsPerSecond = 1e9;

double perSecond(std::uint64_t attempts, std::int64_t ns) {
    // A zero or negative span gives 0 instead of a division by zero. For example, 5,000,000
    // attempts over 10,000,000,000 ns give 500,000 per second.
    return ns > 0 ? static_cast<double>(attempts) * kNanosecondsPerSecond / static_cast<double>(ns)
                  : 0.0;
}

}  // namespace

RateHistory::RateHistory(std::chrono::nanoseconds longest, std::chrono::nanoseconds perThread)
    : longest(longest), perThreadWindow(perThread) {}

void RateHistory::add(std::int64_t nowNs, std::vector<std::uint64_t> perThreadAttempts) {
    Sample sample;
    sample.at = nowNs;
    for (std::uint64_t attempts : perThreadAttempts) {
        sample.total += attempts;
    }
    sample.perThread = std::move(perThreadAttempts);
    samples.push_back(std::move(sample));

    // The oldest sample goes once the next one is old enough to be the baseline of the longest
    // window; per-thread counters likewise once the next one can serve the per-thread window.
    while (samples.size() >= 2 && samples[1].at <= nowNs - longest.count()) {
        // Popping stops once samples[1] is inside the longest window, so samples[0] stays as the
        // last sample at or before the window's start, the baseline a full-length rate needs.
        samples.pop_front();
    }
    // Stops at the first sample whose successor is still inside the per-thread window; earlier
    // samples were emptied on earlier calls.
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        if (samples[i + 1].at > nowNs - perThreadWindow.count()) {
            break;
        }
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<std::uint64_t>().swap(samples[i].perThread);
    }
}

const RateHistory::Sample* RateHistory::baseline(std::chrono::nanoseconds window,
                                                 bool perThreadOnly) const {
    const Sample& newest = samples.back();
    const Sample* chosen = nullptr;
    for (const Sample& sample : samples) {
        // Skips samples whose per-thread counters were emptied or whose thread count differs from
        // the newest.
        if (perThreadOnly && sample.perThread.size() != newest.perThread.size()) {
            continue;
        }
        // Oldest to newest, the first eligible sample is taken anyway and replaced while samples
        // stay at least `window` older than the newest. With samples each second from 0 to 20 s
        // and a 10 s window, it stops at the 10 s one.
        if (chosen == nullptr || sample.at <= newest.at - window.count()) {
            chosen = &sample;
        } else {
            break;
        }
    }
    return chosen;
}

double RateHistory::rate(std::chrono::nanoseconds window) const {
    if (samples.size() < 2) {
        return 0.0;
    }
    const Sample& newest = samples.back();
    const Sample* base = baseline(window, false);
    return perSecond(newest.total - base->total, newest.at - base->at);
}

std::vector<double> RateHistory::perThreadRates() const {
    std::vector<double> rates;
    if (samples.size() < 2) {
        return rates;
    }
    const Sample& newest = samples.back();
    const Sample* base = baseline(perThreadWindow, true);
    // The baseline is the newest itself when no older sample has the same thread count, as right
    // after the count changes, so no per-thread rate exists yet.
    if (base == nullptr || base == &newest || newest.perThread.empty()) {
        return rates;
    }
    for (std::size_t k = 0; k < newest.perThread.size(); ++k) {
        rates.push_back(perSecond(newest.perThread[k] - base->perThread[k], newest.at - base->at));
    }
    return rates;
}

}  // namespace Monitoring
