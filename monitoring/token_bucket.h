#pragma once

// A token bucket on a Common::Clock: one token every `interval`, at most `burst` kept. take()
// spends one when there is one. An interval of zero never limits. Not thread-safe: the
// listener's thread owns it.

#include <algorithm>
#include <chrono>

#include "common/clock.h"

namespace Monitoring {

class TokenBucket {
  public:
    TokenBucket(std::chrono::nanoseconds interval, unsigned burst, const Common::Clock& clock)
        : interval(interval), burst(burst), clock(&clock), filledAt(clock.now()), tokens(burst) {}

    bool take() {
        if (interval.count() <= 0) {
            return true;
        }
        const Common::SteadyTime now = clock->now();
        const auto earned = (now - filledAt) / interval;
        if (earned > 0) {
            tokens = static_cast<unsigned>(
                std::min<long long>(burst, static_cast<long long>(tokens) + earned));
            filledAt = tokens == burst ? now : filledAt + earned * interval;
        }
        if (tokens == 0) {
            return false;
        }
        --tokens;
        return true;
    }

  private:
    std::chrono::nanoseconds interval;
    unsigned burst;
    const Common::Clock* clock;  // not owned
    Common::SteadyTime filledAt;
    unsigned tokens;
};

}  // namespace Monitoring
