// The pool connection's two bounds on a reply, against hand-driven plain and TLS servers on
// 127.0.0.1: silence (no byte moving) ends a request early, while a reply that keeps arriving
// may take longer than that, up to the overall bound. The bounds are scaled down from 15 s and
// 120 s, with wide margins against a loaded machine.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pool/pool_connection.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/tls_server_test.h"

using namespace Tavrin;
using namespace std::chrono_literals;

using Common::JsonValue;
using TestSupport::LoopbackTcpServer;
using TestSupport::RawHttpPeer;

namespace {

class PoolConnectionSlowReply : public TestSupport::TlsServerTest {
  protected:
    // Serves every connection with `answer` once per request, over TLS when asked.
    static std::unique_ptr<LoopbackTcpServer> startServer(
        bool tls, std::function<void(RawHttpPeer&)> answer) {
        return startHandDrivenServer(tls, [answer = std::move(answer)](RawHttpPeer& peer) {
            while (!peer.readRequest().empty()) {
                answer(peer);
            }
        });
    }

    std::unique_ptr<PoolConnection> connect(bool tls, uint16_t port,
                                            std::chrono::milliseconds silence,
                                            std::chrono::milliseconds overall,
                                            uint64_t floorBytes = 0,
                                            std::chrono::milliseconds floorWindow = 0ms) {
        PoolConnectionLimits limits;
        limits.silenceTimeout = silence;
        limits.replyTimeout = overall;
        limits.progressFloorBytes = floorBytes;
        limits.progressFloorWindow = floorWindow;
        return std::make_unique<PoolConnection>(tls, "127.0.0.1", port, certificates->caFile(),
                                                limits);
    }
};

TEST_F(PoolConnectionSlowReply, AReplyThatKeepsArrivingMayOutlastTheSilenceBound) {
    // About 3 s for the whole reply, a piece every 100 ms: three times the silence bound in
    // all, never a tenth of it without a byte. Over TLS the reply is one record, so no byte of
    // it can be decrypted before the last piece: only the bytes on the wire show it moving.
    const std::string reply =
        RawHttpPeer::reply(R"({"accepted":1,"pad":")" + std::string(600, 'p') + "\"}");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        auto server = startServer(tls, [&reply](RawHttpPeer& peer) {
            peer.sendSlowly(reply, reply.size() / 30 + 1, 100ms);
        });
        auto connection = connect(tls, server->port(), 1000ms, 60000ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            connection->request("/share", JsonValue(JsonValue::OBJECT))["accepted"].getInteger(),
            1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms)
            << "the reply did not take longer than the silence bound";
    }
}

TEST_F(PoolConnectionSlowReply, AReplyIsCutAtTheOverallBoundOrAfterASilence) {
    struct Case {
        const char* name;
        std::function<void(RawHttpPeer&)> answer;
        std::string message;
        std::chrono::milliseconds atLeast;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"pad\":\"";
    const Case cases[] = {
        {"a byte every 50 ms, for ever",
         [&head](RawHttpPeer& peer) {
             bool open = peer.send(head);
             while (open) {
                 std::this_thread::sleep_for(50ms);
                 open = peer.send("p");
             }
         },
         "HTTP reply not complete after 2 s", 2000ms},
        {"the reply stops half way",
         [&head](RawHttpPeer& peer) {
             peer.send(head + std::string(1000, 'p'));
             peer.readRequest();  // silent until the client leaves
         },
         "HTTP request timed out waiting for a response", 1000ms},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
            auto server = startServer(tls, c.answer);
            auto connection = connect(tls, server->port(), 1000ms, 2000ms);
            const auto start = std::chrono::steady_clock::now();
            try {
                connection->request("/work", JsonValue(JsonValue::OBJECT));
                ADD_FAILURE() << "the reply was accepted";
            } catch (const PoolTransportError& error) {
                EXPECT_EQ(error.what(), c.message);
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, c.atLeast);
            EXPECT_LT(took, 20s);
            EXPECT_FALSE(connection->isConnected());
        }
    }
}

TEST_F(PoolConnectionSlowReply, AReplyBelowTheProgressFloorIsCutOnceItHasStarted) {
    // The floor scaled down from 15 KiB in 15 s to 1000 bytes in 1 s; the other bounds are far.
    struct Case {
        const char* name;
        std::function<void(RawHttpPeer&)> answer;
        bool cut;
    };
    const std::string body = R"({"accepted":1,"pad":")" + std::string(6000, 'p') + "\"}";
    const std::string reply = RawHttpPeer::reply(body);
    const Case cases[] = {
        {"500 bytes a second after the head",
         [&reply](RawHttpPeer& peer) {
             const std::size_t head = reply.find("\r\n\r\n") + 4;
             peer.send(reply.substr(0, head));
             peer.sendSlowly(reply.substr(head), 100, 200ms);
         },
         true},
        {"2000 bytes a second, for three times the window",
         [&reply](RawHttpPeer& peer) { peer.sendSlowly(reply, 400, 200ms); }, false},
        {"nothing for twice the window, then the whole reply",
         [&reply](RawHttpPeer& peer) {
             std::this_thread::sleep_for(2000ms);
             peer.send(reply);
         },
         false},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
            auto server = startServer(tls, c.answer);
            auto connection = connect(tls, server->port(), 5000ms, 60000ms, 1000, 1000ms);
            const auto start = std::chrono::steady_clock::now();
            try {
                EXPECT_EQ(connection->request("/share", JsonValue(JsonValue::OBJECT))["accepted"]
                              .getInteger(),
                          1);
                EXPECT_FALSE(c.cut) << "the reply was accepted";
            } catch (const PoolTransportError& error) {
                EXPECT_TRUE(c.cut) << error.what();
                EXPECT_STREQ(error.what(), "HTTP reply too slow: under 1000 bytes in 1 s");
                EXPECT_FALSE(connection->isConnected());
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, 20s);
            if (c.cut) {
                EXPECT_GE(took, 1000ms);
            }
        }
    }
}

}  // namespace
