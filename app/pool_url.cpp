#include "app/pool_url.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

using Tavrin::PoolEndpoint;

namespace App {

namespace {

constexpr uint16_t kDefaultHttpsPort = 443;
constexpr uint16_t kDefaultHttpPort = 80;
constexpr unsigned long kMaxPort = 65535;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHostChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

struct UrlParts {
    bool https = false;
    std::string_view host;
    std::string_view port;  // empty when the URL has none
};

// Matches the whole URL against ^(https?)://([a-zA-Z0-9.-]+)(:([0-9]+))?/?$ by hand:
// std::regex recurses once per character and overflows the stack on a long command-line value.
bool matchPoolUrl(std::string_view url, UrlParts& parts) {
    std::size_t pos = 0;
    if (url.starts_with("https://")) {
        parts.https = true;
        pos = 8;
    } else if (url.starts_with("http://")) {
        pos = 7;
    } else {
        return false;
    }
    std::size_t hostStart = pos;
    while (pos < url.size() && isHostChar(url[pos])) {
        ++pos;
    }
    if (pos == hostStart) {
        return false;
    }
    parts.host = url.substr(hostStart, pos - hostStart);
    if (pos < url.size() && url[pos] == ':') {
        std::size_t portStart = ++pos;
        while (pos < url.size() && isDigit(url[pos])) {
            ++pos;
        }
        if (pos == portStart) {
            return false;
        }
        parts.port = url.substr(portStart, pos - portStart);
    }
    if (pos < url.size() && url[pos] == '/') {
        ++pos;
    }
    return pos == url.size();
}

}  // namespace

PoolEndpoint parsePoolEndpoint(const std::string& poolUrl, const std::string& caFile) {
    UrlParts parts;
    if (!matchPoolUrl(poolUrl, parts)) {
        throw std::runtime_error("expected http(s)://HOST[:PORT]");
    }
    PoolEndpoint endpoint;
    endpoint.useTls = parts.https;
    endpoint.host = std::string(parts.host);
    endpoint.caFile = caFile;
    if (!parts.port.empty()) {
        unsigned long port = 0;
        try {
            // The full 64-bit value: 65536 must be refused, not wrapped.
            port = std::stoul(std::string(parts.port));
        } catch (const std::out_of_range&) {
            // Same conversion as every numeric option, so the same message.
            throw std::runtime_error("stoul");
        }
        if (port < 1 || port > kMaxPort) {
            throw std::runtime_error("invalid port");
        }
        endpoint.port = static_cast<uint16_t>(port);
    } else {
        endpoint.port = endpoint.useTls ? kDefaultHttpsPort : kDefaultHttpPort;
    }
    return endpoint;
}

}  // namespace App
