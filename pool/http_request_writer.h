#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "pool/http_request.h"

namespace Tavrin {

// The "Host" value for a server: the bare host on the scheme's default port (443 with TLS,
// 80 without), otherwise host, ':' and the port.
std::string hostHeaderValue(const std::string& host, uint16_t port, bool useTls);

// A copy of the request with "Host" added unless it already has one.
HttpRequest withHostHeader(const HttpRequest& request, const std::string& host, uint16_t port,
                           bool useTls);

// Writes the request line, the headers in map order, the empty line and the body.
void writeRequest(std::ostream& stream, const HttpRequest& request);

}  // namespace Tavrin
