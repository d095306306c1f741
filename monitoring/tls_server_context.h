#pragma once

// The OpenSSL server context of a web configuration's TLS settings: certificate chain, key,
// protocol versions and, when asked for, the client certificate check against its CA file.
// Built once per configuration read; the context itself is used by the listener thread only.

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "monitoring/web_config.h"

namespace Monitoring {

// Throws WebConfigError naming the file that does not load and why.
std::shared_ptr<boost::asio::ssl::context> makeTlsServerContext(const TlsSettings& tls);

}  // namespace Monitoring
