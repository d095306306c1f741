#pragma once

// The pause between attempts after consecutive pool failures: the first pause is the base
// delay, each further one doubles up to a cap, with jitter so that rigs hit by the same outage
// do not come back in step. A "Retry-After" the pool sent is honoured up to its own cap. A
// success resets it. Not thread-safe: each retrying thread owns one.

#include <cstdint>
#include <random>

namespace Mining {

struct RetryBackoffSettings {
    std::int64_t baseNs = 250'000'000;              // the first pause
    std::int64_t maxNs = 5'000'000'000;             // the longest pause that doubling reaches
    std::int64_t retryAfterCapNs = 10'000'000'000;  // the longest "Retry-After" honoured
};

class RetryBackoff {
  public:
    explicit RetryBackoff(RetryBackoffSettings settings);

    // The pause before the next attempt after one more failure. retryAfterMs is what the
    // failure asked for (-1: nothing). The pause is at least the base delay, at most
    // max(maxNs, the capped Retry-After).
    std::int64_t nextDelayNs(std::int64_t retryAfterMs = -1);
    void reset() { failures = 0; }
    unsigned consecutiveFailures() const { return failures; }

  private:
    RetryBackoffSettings settings;
    unsigned failures = 0;
    std::minstd_rand random;
};

}  // namespace Mining
