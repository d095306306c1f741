/*
 * Builds a TLS client context from the caller's options. Any exception thrown during setup becomes
 * a ConnectException carrying the library's message.
 */
#include "pool/tls_context.h"

#include <exception>

#include "pool/http_connect_exception.h"

namespace Tavrin {

std::unique_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::string& caFile,
                                                                const std::string& privateKeyFile,
                                                                bool verifyPeer) {
    try {
        auto context =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        if (verifyPeer) {
            context->set_verify_mode(boost::asio::ssl::verify_peer);
            // With an empty CA path, the system's default verify paths are trusted instead.
            if (!caFile.empty()) {
                context->load_verify_file(caFile);
            } else {
                context->set_default_verify_paths();
            }
        } else {
            context->set_verify_mode(boost::asio::ssl::verify_none);
        }
        // Only a PEM private key is loaded here; this function loads no certificate file alongside
        // it.
        if (!privateKeyFile.empty()) {
            context->use_private_key_file(privateKeyFile, boost::asio::ssl::context::pem);
        }
        return context;
    } catch (const std::exception& error) {
        // Every failure, including a missing CA or key file, is reported as this single
        // ConnectException type.
        throw ConnectException(std::string("Failed to initialize SSL context: ") + error.what());
    }
}

}  // namespace Tavrin
