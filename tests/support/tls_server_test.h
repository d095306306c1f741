#pragma once

// A test fixture base for suites that talk TLS to a LoopbackHttpServer: the suite makes one set
// of in-process certificates (slow to make) and starts TLS servers with any of their identities.
// Header-only, as qor_test_support does not link GoogleTest. Not thread-safe (test thread only).

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "tests/support/loopback_http_server.h"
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

    inline static TestCertificates* certificates = nullptr;
};

}  // namespace TestSupport
