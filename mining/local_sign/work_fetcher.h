#pragma once

// The local-sign work fetcher: the one thread of a local-sign run that asks the current pool's
// "/work" for nonce ranges, keeps a mining key per pool (derived again only when that pool's
// seed changes), publishes each job with its pool's key to the engine and waits until the
// engine wants more work. Its requests go through the pool exchange (retries, pauses, failure
// lines, leaving a silent pool); a switch of the current pool, or a preferred pool's answer to a
// return probe, ends its wait at once. runWorkFetcher is the thread body.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "common/json_value.h"
#include "common/run_stop.h"
#include "mining/pool_return_probe.h"
#include "mining/pool_roster.h"
#include "mining/retry_backoff.h"
#include "pool/pool_connection.h"

namespace Mining {

class LocalSignEngine;

// 300 ms: the pause after a first failure; consecutive failures double it up to the cap.
inline constexpr std::chrono::nanoseconds kFetchBackOff = std::chrono::milliseconds(300);

struct WorkFetcherSettings {
    std::string address;
    std::string worker;
    std::uint32_t range = 65536;  // nonces asked for in each request
    std::string minerSecret;      // 64 hex characters
    RetryBackoffSettings backoff{.base = kFetchBackOff};
    // After a job arrives the next request waits until the engine has used it up, or wants a
    // refill and earliestRefill has passed since the job arrived; latestFetch after it at most.
    std::chrono::nanoseconds earliestRefill = std::chrono::seconds(8);
    std::chrono::nanoseconds latestFetch = std::chrono::seconds(15);
};

// Preferred pools' replies to return probes, handed to the fetcher to be mined.
using ProbeAnswers = ProbeHandover<Common::JsonValue>;

// The nonce whose taking asks for the next job: start + floor(3 * count / 4), computed without
// overflow for any count with start + count within a signed 64-bit nonce.
std::int64_t refillNonce(std::int64_t start, std::int64_t count);

// The local-sign work request of these settings, with a new request identifier.
Common::JsonValue localSignWorkRequest(const WorkFetcherSettings& settings);

// Runs until the engine is stopped. Pool failures are retried here; only an unexpected failure
// (a broken lock, no memory) leaves it as an exception, for the run to end on. The key-switch line
// and the error lines go to `log` (standard error in a run). The run's `stop` cuts a request in
// progress at once, so that a stalled "/work" does not hold the stop.
// `probeAnswers` (may be null) brings the replies of return probes.
void runWorkFetcher(LocalSignEngine& engine, PoolRoster& roster,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log,
                    const Common::StopToken& stop, ProbeAnswers* probeAnswers = nullptr);

}  // namespace Mining
