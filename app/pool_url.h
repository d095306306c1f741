#pragma once

// Reading the pool URL ("http(s)://HOST[:PORT]", optionally one trailing slash) into the
// endpoint the connection factory is built from. Stateless; thread-safe.

#include <string>

#include "pool/pool_endpoint.h"

namespace App {

// Throws std::runtime_error "expected http(s)://HOST[:PORT]" for any other form and
// "invalid port" for a port outside 1..65535. Without a port: 443 for https, 80 for http.
Tavrin::PoolEndpoint parsePoolEndpoint(const std::string& poolUrl, const std::string& caFile);

}  // namespace App
