/*
 * Tests HttpClient over TLS against a loopback server started through the TlsServerTest fixture,
 * whose handler sends back the Host header it received so each test can check what the client
 * sent. The tests cover a verified server reached by name and by address with one connection
 * reused across requests, and handshakes refused for a wrong name or an untrusted CA. They also
 * cover a client that skips peer verification, TLS contexts that fail while the client is
 * constructed, and a disconnect from a peer that never answers the TLS close. Each test builds its
 * clients on the fixture's dispatcher and checks connection state after each step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pool/http_client.h"
#include "system/ssl_tcp_streambuf.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/tls_server_test.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using Tavrin::ConnectException;
using Tavrin::HttpClient;
using Tavrin::HttpRequest;
using Tavrin::HttpResponse;
using TestSupport::LoopbackHttpServer;
using TestSupport::ReceivedRequest;
using TestSupport::ServerIdentity;
using TestSupport::ServerReply;

class HttpClientTlsTest : public TestSupport::TlsServerTest {
  protected:
    // Answers with the Host header the client sent.
    static std::unique_ptr<LoopbackHttpServer> startServer(const ServerIdentity& identity,
                                                           bool ignoreCloseNotify = false) {
        // ignoreCloseNotify is passed straight to the fixture's server. A request without Host
        // gets the body "no host", which never equals an expected host:port value.
        return startTlsServer(
            identity,
            [](const ReceivedRequest& request) {
                const auto host = request.headers.find("Host");
                return ServerReply{LoopbackHttpServer::response(
                    200, host == request.headers.end() ? "no host" : host->second)};
            },
            ignoreCloseNotify);
    }

    // gtest builds a new fixture for each TEST_F, so every test starts with a fresh dispatcher
    // that is shared by all the clients it creates.
    Dispatcher dispatcher;
};

TEST_F(HttpClientTlsTest, TalksToAVerifiedServerByNameOrAddressOverOneConnection) {
    auto server = startServer(certificates->localhostServer());
    const std::string port = std::to_string(server->port());
    // A DNS name and an IP literal must both verify against the same localhost certificate. Each
    // host gets its own client, so the server accepts exactly one connection per host.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        // After the port come the CA file, the key file (empty here, so none) and the
        // peer-verification flag; the other tests vary these three.
        HttpClient client(dispatcher, host, server->port(), certificates->caFile(), "", true);
        for (int i = 0; i < 3; ++i) {
            HttpResponse response;
            client.request(HttpRequest("GET", "/"), response);
            EXPECT_EQ(response.getStatus(), 200);
            // The port is not 443, so the Host value carries it, for example "localhost:54321".
            EXPECT_EQ(response.getBody(), host + ":" + port);  // the Host the server saw
        }
        EXPECT_TRUE(client.isConnected());
    }
    // Three requests per client over two clients give six requests but only two connections, which
    // shows each client reused its connection.
    EXPECT_EQ(server->acceptedConnections(), 2u);
}

TEST_F(HttpClientTlsTest, RefusesServersThatDoNotVerify) {
    struct Case {
        const char* name;
        ServerIdentity identity;
        std::string host;
    };
    // The first two cases use the same wrong-name certificate, reached once by name and once by
    // address. The third has a matching name but is signed by a CA outside caFile.
    const Case cases[] = {
        {"certificate for another name", certificates->wrongNameServer(), "localhost"},
        {"certificate for another address", certificates->wrongNameServer(), "127.0.0.1"},
        {"untrusted CA", certificates->untrustedServer(), "localhost"},
    };
    for (const Case& c : cases) {
        auto server = startServer(c.identity);
        HttpClient client(dispatcher, c.host, server->port(), certificates->caFile(), "", true);
        HttpResponse response;
        try {
            client.request(HttpRequest("GET", "/"), response);
            ADD_FAILURE() << c.name << ": request succeeded";
        } catch (const ConnectException& error) {
            // rfind(prefix, 0) == 0 is a prefix test. Only the client's fixed wording is pinned,
            // because the reason text after it comes from the TLS library.
            EXPECT_EQ(
                std::string(error.what()).rfind("SSL connection failed: SSL handshake failed: ", 0),
                0u)
                << c.name << ": " << error.what();
        }
        // A failed handshake must not leave the client marked as connected.
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(HttpClientTlsTest, WithoutPeerVerificationAnyCertificateIsAccepted) {
    auto server = startServer(certificates->untrustedServer());
    // With an empty CA file and the flag false, the untrusted certificate that failed above is
    // accepted.
    HttpClient client(dispatcher, "localhost", server->port(), "", "", false);
    HttpResponse response;
    client.request(HttpRequest("GET", "/"), response);
    EXPECT_EQ(response.getStatus(), 200);
}

TEST_F(HttpClientTlsTest, AContextThatCannotBeBuiltFailsAtConstruction) {
    struct Case {
        std::string caFile;
        std::string keyFile;
        std::string prefix;
    };
    // Both contexts fail inside the constructor, so port 443 is never contacted. The second case
    // has a valid CA, which moves the failure on to loading the key.
    const Case cases[] = {
        {certificates->missingFile(), "", "Failed to initialize SSL context: load_verify_file: "},
        {certificates->caFile(), certificates->missingFile(),
         "Failed to initialize SSL context: use_private_key_file: "},
    };
    for (const Case& c : cases) {
        try {
            HttpClient client(dispatcher, "localhost", 443, c.caFile, c.keyFile, true);
            ADD_FAILURE() << c.prefix << ": constructed";
        } catch (const ConnectException& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
            // The library's description must follow the operation name, not just the fixed prefix.
            EXPECT_GT(message.size(), c.prefix.size()) << "no description after the operation";
        }
    }
}

TEST_F(HttpClientTlsTest, DisconnectingFromAPeerThatNeverAnswersTheCloseIsBounded) {
    // The true argument makes the server ignore the client's close_notify, so shutdown can only
    // end when the client's own wait runs out.
    auto server = startServer(certificates->localhostServer(), true);
    HttpClient client(dispatcher, "localhost", server->port(), certificates->caFile(), "", true);
    HttpResponse response;
    client.request(HttpRequest("GET", "/"), response);
    ASSERT_EQ(response.getStatus(), 200);
    const auto start = std::chrono::steady_clock::now();
    client.disconnect();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound, kShutdownWait less 50 ms of timing slack, shows disconnect really waited
    // for the answer. The 30 s ceiling shows the wait is bounded.
    EXPECT_GE(elapsed, System::SslTcpStreambuf::kShutdownWait - 50ms);
    EXPECT_LT(elapsed, 30s);
    EXPECT_FALSE(client.isConnected());
}

}  // namespace
