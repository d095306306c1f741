#pragma once

#include <cstdint>
#include <string>

#include "pool/proxy_endpoint.h"

namespace Tavrin {

// Where the pool is and how to reach it: parsed once from the pool URL and copied into every
// connection the factory makes. A plain value.
struct PoolEndpoint {
    bool useTls = true;
    std::string host;
    uint16_t port = 443;
    std::string caFile;     // empty: the system's default trust store
    ProxyEndpoint proxy{};  // the same for every pool; kind none: connections go straight
};

}  // namespace Tavrin
