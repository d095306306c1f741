#pragma once

// The monitoring listener: a small HTTP/1.1 server on its own thread and its own event loop, so
// that it never blocks or slows the hashing threads or the pool traffic. It serves at most a few
// connections at once; when all places are taken a newcomer gets the place of the connection
// idle longest, or else of the one whose request head is slowest, so kept-alive or trickling
// clients cannot starve a scraper. It gives each request a short deadline to arrive and each
// reply one to be taken (a slow or silent client holds neither a thread nor memory), refuses
// request bodies, answers beyond the web configuration's rate limit with 429, asks for its
// passwords, speaks TLS when it says so, and runs a timer for the monitor's samples. Construction
// binds at once, so a busy port is an error before anything else starts. Constructed and destroyed
// by one thread; the callbacks run on the listener's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "monitoring/endpoints.h"
#include "monitoring/metrics_address.h"
#include "monitoring/web_access.h"

namespace Monitoring {

struct ListenerLimits {
    std::size_t maxConnections = 8;
    // From the connection (or the previous reply) to the complete request head.
    std::chrono::milliseconds readDeadline{5000};
    std::chrono::milliseconds writeDeadline{5000};
    std::size_t maxHeadBytes = 8192;
    std::chrono::milliseconds tickInterval{1000};
};

class MetricsListener {
  public:
    // Answers each request through `handler` (which must not throw for long: an exception gives
    // a 500 reply) and calls `tick` every limits.tickInterval, both on the listener's thread.
    // `access` (none: plain HTTP, no password, the default rate limit) is used on that thread.
    // Throws std::runtime_error "metrics address HOST:PORT is in use", or "metrics address
    // HOST:PORT: " and the system's reason, when it cannot listen. Port 0 takes a free port.
    MetricsListener(
        const MetricsAddress& address,
        std::function<HttpReply(std::string_view method, std::string_view target)> handler,
        std::function<void()> tick, ListenerLimits limits = {},
        std::unique_ptr<WebAccess> access = nullptr);
    // Stops at once: open connections are closed, the thread is joined.
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    std::uint16_t port() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Monitoring
