#pragma once

// The value of --metrics, "[HOST:]PORT": where the monitoring listener binds. A bare port binds
// the loopback address only, so nothing is reachable from the network unless a host is given.
// Stateless; thread-safe.

#include <cstdint>
#include <string>

namespace Monitoring {

struct MetricsAddress {
    std::string host = "127.0.0.1";  // an IPv4 literal; "localhost" is read as 127.0.0.1
    std::uint16_t port = 0;

    // "HOST:PORT", as the error lines name it.
    std::string text() const { return host + ":" + std::to_string(port); }
};

// The one message for every value that is not "[HOST:]PORT" with a port 1..65535 and a host that
// is an IPv4 literal or "localhost".
inline constexpr const char* kBadMetricsAddressMessage =
    "metrics address [HOST:]PORT: port 1..65535, host an IPv4 literal or localhost";

// Throws std::runtime_error(kBadMetricsAddressMessage) for any other value.
MetricsAddress parseMetricsAddress(const std::string& value);

}  // namespace Monitoring
