/*
 * Tests SslTcpStreambuf against a loopback TLS server that answers each HTTP request with "echo "
 * and its body. Each test builds a client context that trusts only the test CA, opens a plain TCP
 * connection through the fixture's dispatcher, and wraps that connection in the stream buffer; the
 * last constructor argument turns the host check on or off. The tests cover verification by name
 * and by address, refusal of a certificate that does not verify, in_avail after TLS 1.3 session
 * tickets, and how long closing waits.
 */
#include "system/ssl_tcp_streambuf.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "system/tcp_connector.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/tls_server_test.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using System::SslTcpStreambuf;
using System::TcpConnection;
using TestSupport::LoopbackHttpServer;
using TestSupport::ReceivedRequest;
using TestSupport::ServerIdentity;
using TestSupport::ServerReply;

// The base fixture supplies certificates, which gives the CA file and the server identities used
// below, and startTlsServer.
class SslTcpStreambufTest : public TestSupport::TlsServerTest {
  protected:
    // Answers "echo " and the request body.
    static std::unique_ptr<LoopbackHttpServer> startServer(const ServerIdentity& identity,
                                                           bool ignoreCloseNotify = false) {
        // ignoreCloseNotify is passed through to the server; the closing test sets it to get a
        // peer that never answers the close notification.
        return startTlsServer(
            identity,
            [](const ReceivedRequest& request) {
                return ServerReply{LoopbackHttpServer::response(200, "echo " + request.body)};
            },
            ignoreCloseNotify);
    }

    boost::asio::ssl::context clientContext() {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        // With verify_peer a server whose chain does not lead to the CA file below fails the
        // handshake.
        context.set_verify_mode(boost::asio::ssl::verify_peer);
        context.load_verify_file(certificates->caFile());
        return context;
    }

    TcpConnection connect(uint16_t port) {
        return System::TcpConnector(dispatcher).connect(System::Ipv4Address(0x7f000001), port);
    }

    // Sends one request through the stream and returns the reply's last line (the body).
    static std::string exchange(SslTcpStreambuf& buffer, const std::string& body) {
        std::iostream stream(&buffer);
        stream << "POST / HTTP/1.1\r\nContent-Length: " << body.size() << "\r\n\r\n" << body;
        stream.flush();
        std::string line;
        std::string last;
        // getline strips the '\n', so the blank line that ends the headers reads as a lone "\r".
        while (std::getline(stream, line) && line != "\r") {
        }
        // The reply body is "echo " (5 bytes) plus the request body, so a body longer than 59
        // bytes would not fit this buffer.
        char text[64] = {};
        stream.read(text, static_cast<std::streamsize>(5 + body.size()));
        // gcount is used so that a short reply returns only what arrived, not trailing zeros.
        return std::string(text, static_cast<std::size_t>(stream.gcount()));
    }

    Dispatcher dispatcher;
};

TEST_F(SslTcpStreambufTest, VerifiesTheServerByNameOrByAddress) {
    auto server = startServer(certificates->localhostServer());
    boost::asio::ssl::context context = clientContext();
    // The same localhost certificate must verify for the name and for the literal address; each
    // host gets a fresh connection.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        TcpConnection connection = connect(server->port());
        SslTcpStreambuf buffer(dispatcher, connection, context, false, host, true);
        buffer.handshake();
        buffer.handshake();  // a second call does nothing
        EXPECT_EQ(exchange(buffer, "over " + host), "echo over " + host);
    }
}

// After a TLS 1.3 handshake the server sends session tickets: bytes on the socket that are no
// application data, and must not count as a reply waiting.
TEST_F(SslTcpStreambufTest, InAvailCountsApplicationDataButNotSessionTickets) {
    auto server = startServer(certificates->localhostServer());
    boost::asio::ssl::context context = clientContext();
    TcpConnection connection = connect(server->port());
    SslTcpStreambuf buffer(dispatcher, connection, context, false, "localhost", true);
    EXPECT_EQ(buffer.in_avail(), 0);  // no handshake yet: nothing is read
    buffer.handshake();
    // Raw bytes on the socket after the handshake are the tickets, since no request has been sent
    // yet.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connection.available() > 0; }, 5000))
        << "no session ticket came";
    EXPECT_EQ(buffer.in_avail(), 0);

    std::iostream stream(&buffer);
    stream << "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    stream.flush();
    const std::string reply = LoopbackHttpServer::response(200, "echo hi");
    // The socket holding bytes again means the encrypted reply has started to arrive.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connection.available() > 0; }, 5000));
    EXPECT_EQ(buffer.in_avail(), static_cast<std::streamsize>(reply.size()));
    // Counting took nothing away from the reader.
    std::string received(reply.size(), '\0');
    // The same bytes in_avail counted are read back here in full.
    stream.read(received.data(), static_cast<std::streamsize>(received.size()));
    EXPECT_EQ(received, reply);
}

TEST_F(SslTcpStreambufTest, RefusesACertificateThatDoesNotVerify) {
    struct Case {
        const char* name;
        ServerIdentity identity;
        std::string host;
    };
    // The wrong-name certificate fails both the name check and the address check; the untrusted
    // one fails on its chain. One client context serves all three cases.
    const Case cases[] = {
        {"other name", certificates->wrongNameServer(), "localhost"},
        {"other address", certificates->wrongNameServer(), "127.0.0.1"},
        {"untrusted CA", certificates->untrustedServer(), "localhost"},
    };
    boost::asio::ssl::context context = clientContext();
    for (const Case& c : cases) {
        auto server = startServer(c.identity);
        TcpConnection connection = connect(server->port());
        SslTcpStreambuf buffer(dispatcher, connection, context, false, c.host, true);
        try {
            buffer.handshake();
            ADD_FAILURE() << c.name << ": handshake succeeded";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("SSL handshake failed: ", 0), 0u) << c.name << ": " << message;
            // The verification reason must appear after the prefix, not just a generic handshake
            // failure.
            EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
        }
    }
}

TEST_F(SslTcpStreambufTest, HostCheckOffAcceptsAnyNameTheChainVouchesFor) {
    auto server = startServer(certificates->wrongNameServer());
    boost::asio::ssl::context context = clientContext();
    TcpConnection connection = connect(server->port());
    // Only the host check is off: the chain must still lead to the CA. No explicit handshake is
    // called, and the exchange succeeds without one.
    SslTcpStreambuf buffer(dispatcher, connection, context, false, "localhost", false);
    EXPECT_EQ(exchange(buffer, "unchecked"), "echo unchecked");
}

TEST_F(SslTcpStreambufTest, ClosingWaitsForTheAnswerButNotForeverOnASilentPeer) {
    boost::asio::ssl::context context = clientContext();
    for (const bool silent : {false, true}) {
        auto server = startServer(certificates->localhostServer(), silent);
        TcpConnection connection = connect(server->port());
        // Held in a unique_ptr so that destruction, and with it the close, happens at a point the
        // test times.
        auto buffer = std::make_unique<SslTcpStreambuf>(dispatcher, connection, context, false,
                                                        "localhost", true);
        ASSERT_EQ(exchange(*buffer, "x"), "echo x");
        const auto start = std::chrono::steady_clock::now();
        buffer.reset();  // sends the close notification and waits for the answer
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (silent) {
            // The silent peer makes the close wait out kShutdownWait, less 50 ms of slack; 30 s
            // bounds it from above.
            EXPECT_GE(elapsed, SslTcpStreambuf::kShutdownWait - 50ms);
            EXPECT_LT(elapsed, 30s);
        } else {
            EXPECT_LT(elapsed, SslTcpStreambuf::kShutdownWait);
        }
    }
}

}  // namespace
