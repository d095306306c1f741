#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace Tavrin {

// Builds the TLS client context of the HTTP client: the library's general client method,
// peer verification against the CA file (or the system's default verify paths when the path is
// empty) when verifyPeer is set, and an optional PEM private key. Throws ConnectException
// "Failed to initialize SSL context: " + the failed operation and its description.
std::unique_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::string& caFile,
                                                                const std::string& privateKeyFile,
                                                                bool verifyPeer);

}  // namespace Tavrin
