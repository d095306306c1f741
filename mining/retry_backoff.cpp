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

std::chrono::nanoseconds RetryBackoff::nextDelay(
    std::optional<std::chrono::milliseconds> retryAfter) {
    using std::chrono::nanoseconds;
    const unsigned doublings = std::min(failures, kMaxDoublings);
    ++failures;
    nanoseconds ceiling = settings.base;
    for (unsigned i = 0; i < doublings && ceiling < settings.max; ++i) {
        ceiling *= 2;
    }
    ceiling = std::max(settings.base, std::min(ceiling, settings.max));
    // A pause between half the ceiling and the ceiling, never under the base delay.
    const nanoseconds half = ceiling / 2;
    std::uniform_int_distribution<nanoseconds::rep> spread(0, half.count());
    nanoseconds delay = std::max(settings.base, ceiling - nanoseconds(spread(random)));
    if (retryAfter) {
        // Honoured in whole milliseconds, up to the cap.
        const nanoseconds asked =
            std::min(*retryAfter,
                     std::chrono::duration_cast<std::chrono::milliseconds>(settings.retryAfterCap));
        delay = std::max(delay, asked);
    }
    return delay;
}

}  // namespace Mining
