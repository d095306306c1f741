#pragma once

#include <cstdint>
#include <string>

namespace Tavrin {

// How a pool connection reaches the pool: straight, or through a SOCKS5 or HTTP CONNECT proxy.
// socks5 sends the pool's address as the rig resolved it; socks5h and http send its name, so
// only the proxy looks it up.
enum class ProxyKind { none, socks5, socks5h, http };

// The proxy every pool connection goes through; a plain value copied into each connection.
// The password is a secret: nothing that is shown anywhere may carry it (see proxyLabel).
struct ProxyEndpoint {
    ProxyKind kind = ProxyKind::none;
    std::string host;
    uint16_t port = 0;
    bool hasCredentials = false;  // USER:PASSWORD@ given (SOCKS5 user/password, HTTP Basic)
    std::string user;
    std::string password;

    bool enabled() const { return kind != ProxyKind::none; }
};

// "HOST:PORT", how lines name the proxy: never the credentials.
inline std::string proxyLabel(const ProxyEndpoint& proxy) {
    return proxy.host + ":" + std::to_string(proxy.port);
}

}  // namespace Tavrin
