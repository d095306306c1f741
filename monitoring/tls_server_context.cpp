/*
 * Builds a fresh OpenSSL server context from TLS settings, loading and checking each file in turn.
 * It throws WebConfigError with the file name and OpenSSL's reason at the first one that fails.
 * The context is returned shared, so a holder of an older context keeps it alive after a new one
 * replaces it.
 */
#include "monitoring/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace Monitoring {

namespace asio = boost::asio;

namespace {

int protocolVersion(TlsVersion version) {
    // Any value other than tls13 maps to TLS 1.2.
    return version == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

// OpenSSL's reason for the last failure, without the library's codes.
std::string reason(const boost::system::error_code& error) {
    // Reads the newest queued error and empties the queue, so a later failure does not report this
    // one. With nothing queued, the Boost error's message is used.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? text : error.message();
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeTlsServerContext(const TlsSettings& tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, protocolVersion(tls.minVersion));
    // A maximum of 0 lets OpenSSL use the highest version it supports.
    SSL_CTX_set_max_proto_version(native, tls.maxVersion ? protocolVersion(*tls.maxVersion) : 0);
    // No renegotiation and no session tickets: one short connection per scrape needs neither.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    boost::system::error_code error;
    // Cleared first, so reason() sees only the errors from these loads.
    ERR_clear_error();
    context->use_certificate_chain_file(tls.certFile, error);
    if (error) {
        throw WebConfigError("cert_file " + tls.certFile + ": " + reason(error));
    }
    context->use_private_key_file(tls.keyFile, asio::ssl::context::pem, error);
    if (error) {
        throw WebConfigError("key_file " + tls.keyFile + ": " + reason(error));
    }
    // The certificate and key can each load yet not belong together; this catches a mismatch
    // before any handshake.
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        throw WebConfigError("key_file " + tls.keyFile + " does not match cert_file " +
                             tls.certFile);
    }
    if (tls.clientAuth != ClientAuth::none) {
        context->load_verify_file(tls.clientCaFile, error);
        if (error) {
            throw WebConfigError("client_ca_file " + tls.clientCaFile + ": " + reason(error));
        }
        // verify_peer asks for a client certificate and checks any that is given. requireAndVerify
        // also fails the handshake when none is sent.
        asio::ssl::verify_mode mode = asio::ssl::verify_peer;
        if (tls.clientAuth == ClientAuth::requireAndVerify) {
            mode |= asio::ssl::verify_fail_if_no_peer_cert;
        }
        context->set_verify_mode(mode);
    }
    return context;
}

}  // namespace Monitoring
