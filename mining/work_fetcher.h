#pragma once

// The local-sign work fetcher: the one thread of a local-sign run that asks the pool's "/work"
// for nonce ranges, switches the mining key when the pool sends a new seed, publishes each job
// to the engine and waits until the engine wants more work. runWorkFetcher is the thread body;
// it shares nothing but the engine and the two atomics it is given.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "pool/pool_connection.h"

class LocalSignEngine;

inline constexpr std::int64_t kFetchBackOffNs = 300'000'000;
// One error line for this many consecutive failures.
inline constexpr int kFetchFailuresPerLine = 5;

struct WorkFetcherSettings {
    std::string address;
    std::string worker;
    std::uint32_t range = 0;  // nonces asked for in each request
    std::string minerSecret;  // 64 hex characters
};

// Runs until the engine is stopped; never throws. The key-switch line and the error lines go to
// `log` (standard error in a run).
void runWorkFetcher(LocalSignEngine& engine, const ConnectionFactory& connectionFactory,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log);
