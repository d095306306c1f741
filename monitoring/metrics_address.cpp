#include "monitoring/metrics_address.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <string_view>

namespace Monitoring {

namespace {

constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned long kMaxPort = 65535;

[[noreturn]] void badAddress() {
    throw std::runtime_error(kBadMetricsAddressMessage);
}

// Digits only: no sign, blank or trailing text, unlike the numeric options.
std::uint16_t parsePort(std::string_view text) {
    if (text.empty() || text.size() > kMaxPortDigits) {
        badAddress();
    }
    unsigned long port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            badAddress();
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port < 1 || port > kMaxPort) {
        badAddress();
    }
    return static_cast<std::uint16_t>(port);
}

// A dotted-quad IPv4 literal as inet_pton reads it (four decimal parts, no leading zeros).
bool isIpv4Literal(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

MetricsAddress parseMetricsAddress(const std::string& value) {
    MetricsAddress address;
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
        address.port = parsePort(value);
        return address;
    }
    const std::string host = value.substr(0, colon);
    // "localhost" is not looked up: the listener must not depend on name resolution, and a
    // resolver could hand back an address that is not the loopback.
    if (host == "localhost") {
        address.host = "127.0.0.1";
    } else if (isIpv4Literal(host)) {
        address.host = host;
    } else {
        badAddress();
    }
    address.port = parsePort(std::string_view(value).substr(colon + 1));
    return address;
}

}  // namespace Monitoring
