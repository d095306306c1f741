#pragma once

// What a PoolConnection tells an observer about each request it finished: which pool, which
// path, how it ended and how long it took. Used for the miner's metrics; plain data.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Tavrin {

enum class PoolRequestOutcome {
    ok,  // a checked reply came back
    // The exchange failed on the way (connect, TLS, send, reply, deadline), or its reply cannot
    // be read (not JSON, no length, compressed).
    transportError,
    // The pool answered with an HTTP status that is retried: 408, 429, 5xx, and the 2xx other
    // than 200 and the redirects, which the miner cannot use.
    httpError,
    fatal,  // anything else: a refused status, an oversized reply
};

struct PoolRequestReport {
    std::string pool;  // "HOST:PORT", see poolAddressLabel
    std::string path;  // "/work" or "/share"
    PoolRequestOutcome outcome = PoolRequestOutcome::ok;
    std::chrono::nanoseconds duration{0};  // from the call to its return or throw
    std::string error;                     // what() of the failure; empty when ok
};

// Called once at the end of every request, on the thread that made it; must be thread-safe
// when the factory's connections are used by several threads, and must not throw.
using PoolRequestObserver = std::function<void(const PoolRequestReport& report)>;

// "HOST:PORT", the name a pool goes by in reports and metrics.
inline std::string poolAddressLabel(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace Tavrin
