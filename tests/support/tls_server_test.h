#pragma once

// A test fixture base for suites that talk TLS to a test server: the suite makes one set of
// in-process certificates (slow to make) and starts scripted TLS servers with any of their
// identities, or hand-driven servers, plain or TLS.
// Header-only, as qor_test_support does not link GoogleTest. Not thread-safe (test thread only).

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/test_certificates.h"

namespace TestSupport {

class TlsServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certificates = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // A TLS server presenting `identity`; with `ignoreCloseNotify` it is a peer that never
    // answers the client's close.
    static std::unique_ptr<LoopbackHttpServer> startTlsServer(const ServerIdentity& identity,
                                                              RequestHandler handler,
                                                              bool ignoreCloseNotify) {
        ServerOptions options;
        options.tls = identity;
        options.ignoreCloseNotify = ignoreCloseNotify;
        return std::make_unique<LoopbackHttpServer>(std::move(handler), options);
    }

    // A server whose every connection runs `serve` on its own thread with the connection's
    // hand-driven end, over TLS with the localhost certificate when asked. A client that leaves
    // during the handshake ends only its connection.
    static std::unique_ptr<LoopbackTcpServer> startHandDrivenServer(
        bool tls, std::function<void(RawHttpPeer&)> serve) {
        const ServerIdentity* identity = tls ? &certificates->localhostServer() : nullptr;
        return std::make_unique<LoopbackTcpServer>(
            [identity, serve = std::move(serve)](boost::asio::ip::tcp::socket& socket) {
                try {
                    RawHttpPeer peer(socket, identity);
                    serve(peer);
                } catch (const std::exception&) {
                    // The handshake failed: this connection ends, the server goes on.
                }
            });
    }

    inline static TestCertificates* certificates = nullptr;
};

}  // namespace TestSupport
