#pragma once

// The pause between attempts after consecutive pool failures: the first pause is the base
// delay, each further one doubles up to a cap, with jitter so that rigs hit by the same outage
// do not come back in step. A "Retry-After" the pool sent is honoured up to its own cap. A
// success resets it. Not thread-safe: each retrying thread owns one.

#include <chrono>
#include <optional>
#include <random>

namespace Mining {

struct RetryBackoffSettings {
    std::chrono::nanoseconds base = std::chrono::milliseconds(250);  // the first pause
    std::chrono::nanoseconds max = std::chrono::seconds(5);  // the longest pause doubling reaches
    std::chrono::nanoseconds retryAfterCap = std::chrono::seconds(10);  // longest "Retry-After"
};

class RetryBackoff {
  public:
    explicit RetryBackoff(RetryBackoffSettings settings);

    // The pause before the next attempt after one more failure. `retryAfter` is what the
    // failure asked for, if anything. The pause is at least the base delay, at most
    // max(settings.max, the capped Retry-After).
    std::chrono::nanoseconds nextDelay(std::optional<std::chrono::milliseconds> retryAfter = {});
    void reset() { failures = 0; }
    unsigned consecutiveFailures() const { return failures; }

  private:
    RetryBackoffSettings settings;
    unsigned failures = 0;
    std::minstd_rand random;
};

}  // namespace Mining
