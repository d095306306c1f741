// Replies matched to requests: bytes a server sends that answer no request (a reply sent twice,
// bytes after a body, a reply sent before the request) are never taken for a reply, against
// hand-driven plain and TLS servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pool/http_client.h"
#include "tests/support/error_text.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/tls_server_test.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using Tavrin::HttpClient;
using Tavrin::HttpRequest;
using Tavrin::HttpResponse;
using TestSupport::RawHttpPeer;

class HttpClientOutOfStepTest : public TestSupport::TlsServerTest {
  protected:
    std::unique_ptr<HttpClient> makeClient(bool tls, uint16_t port) {
        if (tls) {
            return std::make_unique<HttpClient>(dispatcher, "127.0.0.1", port,
                                                certificates->caFile(), "", true);
        }
        return std::make_unique<HttpClient>(dispatcher, "127.0.0.1", port);
    }

    static std::string ask(HttpClient& client, const std::string& body) {
        HttpRequest request("POST", "/work");
        request.setBody(body);
        HttpResponse response;
        client.request(request, response);
        return response.getBody();
    }

    Dispatcher dispatcher;
};

// Answers every request with "reply N" (N counting the server's requests), passing the reply
// through `shape` first; ends when the client leaves.
void serveNumbered(RawHttpPeer& peer, std::atomic<int>& served,
                   const std::function<std::string(int, const std::string&)>& shape) {
    while (!peer.readRequest().empty()) {
        const int number = ++served;
        if (!peer.send(shape(number, RawHttpPeer::reply("reply " + std::to_string(number))))) {
            return;
        }
    }
}

TEST_F(HttpClientOutOfStepTest, AReplySentTwiceIsUsedOnceAndItsCopyIsNeverTheNextReply) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::atomic<int> served{0};
        // The copy leaves in the same write as the reply itself.
        auto server = startHandDrivenServer(tls, [&served](RawHttpPeer& peer) {
            serveNumbered(peer, served, [](int number, const std::string& reply) {
                return number == 1 ? reply + reply : reply;
            });
        });
        auto client = makeClient(tls, server->port());
        EXPECT_EQ(ask(*client, "a"), "reply 1");
        EXPECT_FALSE(client->isConnected()) << "a connection with a reply left over was kept";
        EXPECT_EQ(ask(*client, "b"), "reply 2");
        EXPECT_EQ(ask(*client, "c"), "reply 3");
        EXPECT_EQ(server->acceptedConnections(), 2u);
    }
}

TEST_F(HttpClientOutOfStepTest, BytesAfterABodyCloseTheConnectionAndAreNeverReadAsAReply) {
    struct Case {
        const char* name;
        std::string trailer;
    };
    const Case cases[] = {{"an extra CRLF", "\r\n"}, {"a stray line", "garbage\r\n"}};
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
            std::atomic<int> served{0};
            auto server = startHandDrivenServer(tls, [&served, &c](RawHttpPeer& peer) {
                serveNumbered(peer, served,
                              [&c](int, const std::string& reply) { return reply + c.trailer; });
            });
            auto client = makeClient(tls, server->port());
            for (int i = 1; i <= 3; ++i) {
                EXPECT_EQ(ask(*client, "x"), "reply " + std::to_string(i));
            }
            EXPECT_EQ(server->acceptedConnections(), 3u);
        }
    }
}

TEST_F(HttpClientOutOfStepTest, BytesThatArriveBetweenRequestsAreNotTakenForTheNextReply) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::atomic<int> served{0};
        std::atomic<bool> unsolicitedDelivered{false};
        auto server = startHandDrivenServer(tls, [&](RawHttpPeer& peer) {
            if (served == 0) {
                // The first connection answers once, then sends a reply nobody asked for and
                // makes sure it waits at the client before the client's next request.
                if (peer.readRequest().empty() || !peer.send(RawHttpPeer::reply("reply 1"))) {
                    return;
                }
                ++served;
                peer.send(RawHttpPeer::reply("unsolicited"));
                unsolicitedDelivered = peer.waitDelivered(5000ms);
                peer.readRequest();  // until the client leaves
                return;
            }
            serveNumbered(peer, served, [](int, const std::string& reply) { return reply; });
        });
        auto client = makeClient(tls, server->port());
        EXPECT_EQ(ask(*client, "a"), "reply 1");
        ASSERT_TRUE(TestSupport::waitUntil([&] { return unsolicitedDelivered.load(); }, 5000));
        EXPECT_EQ(ask(*client, "b"), "reply 2");
        EXPECT_EQ(server->acceptedConnections(), 2u);
    }
}

// The reply sent on accept leaves in the same write as the end of the TLS handshake, so it is
// waiting when the client's handshake ends: there is no race on its arrival.
TEST_F(HttpClientOutOfStepTest, AReplySentOnAcceptIsNeverTakenForTheReplyToTheFirstRequest) {
    std::atomic<int> connections{0};
    std::atomic<int> served{0};
    auto server = startHandDrivenServer(true, [&](RawHttpPeer& peer) {
        if (++connections == 1) {
            peer.send(RawHttpPeer::reply("unsolicited"));
            peer.readRequest();  // until the client leaves
            return;
        }
        serveNumbered(peer, served, [](int, const std::string& reply) { return reply; });
    });
    auto client = makeClient(true, server->port());
    EXPECT_EQ(ask(*client, "a"), "reply 1");
    EXPECT_EQ(ask(*client, "b"), "reply 2");
    EXPECT_EQ(server->acceptedConnections(), 2u);
}

TEST_F(HttpClientOutOfStepTest, AServerThatAlwaysSpeaksFirstGetsNoRequest) {
    std::atomic<int> requests{0};
    auto server = startHandDrivenServer(true, [&requests](RawHttpPeer& peer) {
        peer.send(RawHttpPeer::reply("unsolicited"));
        while (!peer.readRequest().empty()) {
            ++requests;
        }
    });
    auto client = makeClient(true, server->port());
    EXPECT_EQ(TestSupport::errorText([&] { ask(*client, "a"); }),
              "HTTP server sent data before the request");
    EXPECT_FALSE(client->isConnected());
    // One fresh connection was tried after the first, and no request went out on either.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return server->acceptedConnections() == 2u; }, 5000));
    EXPECT_EQ(requests, 0);
}

}  // namespace
