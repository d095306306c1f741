#pragma once

// The start-up check of the --ca-file trust store. Stateless; thread-safe.

#include "pool/pool_endpoint.h"

namespace App {

// For an https endpoint with a CA file: throws std::runtime_error "cannot read CA file PATH"
// when the file cannot be opened or read, and "cannot load CA file PATH: no usable PEM
// certificate" when the TLS library refuses it as a trust store. Without TLS, or without a CA
// file (the system's trust store is used), nothing is checked.
void checkCaFile(const Tavrin::PoolEndpoint& endpoint);

}  // namespace App
