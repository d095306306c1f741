#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pool/proxy_endpoint.h"
#include "system/ipv4_address.h"
#include "system/tcp_connection.h"

namespace Tavrin {

// Asks the proxy at the other end of `connection` for a tunnel to the pool at host:port: a
// SOCKS5 CONNECT (with RFC 1929 user/password when the proxy has credentials) or an HTTP/1.1
// CONNECT (with Basic proxy authorization). For socks5 `poolAddress` is the pool's address as
// the rig resolved it; socks5h and http send the name. Reads only the proxy's replies, so the
// connection then carries the pool's bytes and nothing else; a proxy that sends more than its
// reply before the pool can have spoken is refused. Throws std::runtime_error "proxy HOST:PORT:
// <what the proxy said or did>"; an interruption of the waiting context passes as
// InterruptedException. Runs on the connection's dispatcher thread.
void openProxyTunnel(System::TcpConnection& connection, const ProxyEndpoint& proxy,
                     const std::string& host, uint16_t port,
                     const std::optional<System::Ipv4Address>& poolAddress);

}  // namespace Tavrin
