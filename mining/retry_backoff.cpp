#include "mining/retry_backoff.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/steady_clock.h"

namespace Mining {

namespace {

// Enough doublings to pass any cap; more would only risk overflow.
constexpr unsigned kMaxDoublings = 40;

unsigned seedFor(const void* owner) {
    const auto clock = static_cast<std::uint64_t>(Common::steadyNow().time_since_epoch().count());
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    const auto address = reinterpret_cast<std::uintptr_t>(owner);
    return static_cast<unsigned>(clock ^ (thread * 31) ^ address);
}

}  // namespace

RetryBackoff::RetryBackoff(RetryBackoffSettings backoffSettings)
    : settings(backoffSettings), random(seedFor(this)) {}

std::int64_t RetryBackoff::nextDelayNs(std::int64_t retryAfterMs) {
    const unsigned doublings = std::min(failures, kMaxDoublings);
    ++failures;
    std::int64_t ceiling = settings.baseNs;
    for (unsigned i = 0; i < doublings && ceiling < settings.maxNs; ++i) {
        ceiling *= 2;
    }
    ceiling = std::max(settings.baseNs, std::min(ceiling, settings.maxNs));
    // A pause between half the ceiling and the ceiling, never under the base delay.
    const std::int64_t half = ceiling / 2;
    std::uniform_int_distribution<std::int64_t> spread(0, half);
    std::int64_t delay = std::max(settings.baseNs, ceiling - spread(random));
    if (retryAfterMs >= 0) {
        const std::int64_t asked =
            std::min(retryAfterMs, settings.retryAfterCapNs / 1'000'000) * 1'000'000;
        delay = std::max(delay, asked);
    }
    return delay;
}

}  // namespace Mining
