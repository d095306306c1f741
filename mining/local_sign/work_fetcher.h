#pragma once

// The local-sign work fetcher: the one thread of a local-sign run that asks the pool's "/work"
// for nonce ranges, switches the mining key when the pool sends a new seed, publishes each job
// to the engine and waits until the engine wants more work. runWorkFetcher is the thread body;
// it shares nothing but the engine and the two atomics it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "mining/retry_backoff.h"
#include "pool/pool_connection.h"

namespace Mining {

class LocalSignEngine;

// 300 ms: the pause after a first failure; consecutive failures double it up to the cap.
inline constexpr std::int64_t kFetchBackOffNs = 300'000'000;

struct WorkFetcherSettings {
    std::string address;
    std::string worker;
    std::uint32_t range = 0;  // nonces asked for in each request
    std::string minerSecret;  // 64 hex characters
    RetryBackoffSettings backoff{.baseNs = kFetchBackOffNs};
    // After a job arrives the next request waits until the engine has used it up, or wants a
    // refill and earliestRefill has passed since the job arrived; latestFetch after it at most.
    std::chrono::nanoseconds earliestRefill = std::chrono::seconds(8);
    std::chrono::nanoseconds latestFetch = std::chrono::seconds(15);
};

// The nonce whose taking asks for the next job: start + floor(3 * count / 4), computed without
// overflow for any count with start + count within a signed 64-bit nonce.
std::int64_t refillNonce(std::int64_t start, std::int64_t count);

// Runs until the engine is stopped; never throws. The key-switch line and the error lines go to
// `log` (standard error in a run). A request in progress is cut when `deadline` (if given)
// passes; the run sets it at stop so that a stalled "/work" does not hold the stop.
void runWorkFetcher(LocalSignEngine& engine, const Tavrin::ConnectionFactory& connectionFactory,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log,
                    const Tavrin::RequestDeadline* deadline = nullptr);

}  // namespace Mining
