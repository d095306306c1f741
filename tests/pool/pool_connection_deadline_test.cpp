// The pool connection's request deadline (another thread cuts a stalled request) and the
// "Retry-After" a 429 or 503 carries, against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/run_stop.h"
#include "common/steady_clock.h"
#include "pool/pool_connection.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/tls_server_test.h"

using namespace Tavrin;

using Common::JsonValue;
using TestSupport::LoopbackHttpServer;
using TestSupport::ReceivedRequest;
using TestSupport::ServerReply;

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Common::steadyNow().time_since_epoch())
        .count();
}

const JsonValue kEmpty(JsonValue::OBJECT);

// Answers "/ok" at once and holds every other path unanswered.
ServerReply okOrSilent(const ReceivedRequest& request) {
    if (request.target == "/ok") {
        return {LoopbackHttpServer::response(200, R"({"accepted":1})"), false, false};
    }
    return {"", false, true};
}

// Runs a request whose run another thread stops 200 ms in; returns the error text and the
// time the request took.
std::pair<std::string, int64_t> requestCutByAnotherThread(PoolConnection& connection) {
    Common::StopSource runStop;
    std::thread setter([&runStop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        runStop.requestStop();
    });
    const int64_t start = steadyNs();
    std::string message = "no error";
    try {
        connection.request("/held", kEmpty, RequestStop{runStop.token()});
    } catch (const PoolTransportError& error) {
        message = error.what();
    } catch (const std::exception& error) {
        message = std::string("not a transport error: ") + error.what();
    }
    const int64_t took = steadyNs() - start;
    setter.join();
    return {message, took};
}

class PoolConnectionDeadline : public TestSupport::TlsServerTest {};

TEST_F(PoolConnectionDeadline, AStalledRequestIsCutWhenAnotherThreadSetsTheDeadline) {
    // A peer that accepts TCP and never says a word: the TLS handshake stalls.
    TestSupport::LoopbackTcpServer mute([](boost::asio::ip::tcp::socket& socket) {
        TestSupport::LoopbackTcpServer::readToEnd(socket);
    });
    LoopbackHttpServer plain(okOrSilent);
    auto tls = startTlsServer(certificates->localhostServer(), okOrSilent, false);

    struct Case {
        const char* name;
        bool useTls;
        uint16_t port;
        bool answersOk;  // whether "/ok" works on the same connection afterwards
    };
    const Case cases[] = {
        {"plain reply held", false, plain.port(), true},
        {"TLS reply held", true, tls->port(), true},
        {"TLS handshake held", true, mute.port(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request bound is far away: only the deadline can end the wait this early.
        PoolConnection connection(c.useTls, "127.0.0.1", c.port, certificates->caFile(),
                                  PoolConnectionLimits{});
        const auto [message, took] = requestCutByAnotherThread(connection);
        EXPECT_EQ(message, kRequestCancelledMessage);
        EXPECT_GE(took, 150'000'000);
        EXPECT_LT(took, 2'000'000'000) << "the deadline did not cut the request";
        EXPECT_FALSE(connection.isConnected());
        if (c.answersOk) {
            // No interruption is left behind for the next request on the same object.
            const Common::StopSource running;
            EXPECT_EQ(connection.request("/ok", kEmpty, RequestStop{running.token()})["accepted"]
                          .getInteger(),
                      1);
            EXPECT_EQ(connection.request("/ok", kEmpty)["accepted"].getInteger(), 1);
        }
    }
}

TEST(PoolConnectionDeadlineTimes, PassedDeadlineSendsNothingAndAFutureOneChangesNothing) {
    LoopbackHttpServer server(okOrSilent);
    PoolConnection connection(false, "127.0.0.1", server.port(), "");

    // A stop whose grace has not run out lets requests through.
    Common::StopSource runStop;
    runStop.requestStop();
    const RequestStop future{runStop.token(), std::chrono::seconds(60)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(connection.request("/ok", kEmpty, future)["accepted"].getInteger(), 1);
    }
    EXPECT_EQ(server.requests().size(), 3u);

    const RequestStop passed{runStop.token()};
    try {
        connection.request("/ok", kEmpty, passed);
        FAIL() << "a request past its deadline must not run";
    } catch (const PoolTransportError& error) {
        EXPECT_STREQ(error.what(), kRequestCancelledMessage);
    }
    EXPECT_EQ(server.requests().size(), 3u) << "nothing is sent once the deadline has passed";
}

TEST(PoolConnectionRetryAfter, TakenFromBusyRepliesInWholeSeconds) {
    struct Case {
        int status;
        std::string header;  // extra header lines
        int64_t retryAfterMs;
    };
    const Case cases[] = {
        {503, "Retry-After: 7\r\n", 7000},
        {429, "retry-after:  3 \r\n", 3000},
        {429, "Retry-After: 0\r\n", 0},
        {503, "", -1},
        {503, "Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n", -1},
        {503, "Retry-After: -5\r\n", -1},
        {503, "Retry-After: 1234567890\r\n", -1},
        {500, "Retry-After: 5\r\n", -1},
        {408, "Retry-After: 5\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        LoopbackHttpServer server([&c](const ReceivedRequest&) {
            return ServerReply{
                LoopbackHttpServer::response(c.status, R"({"error":"busy"})", c.header), false,
                false};
        });
        PoolConnection connection(false, "127.0.0.1", server.port(), "");
        try {
            connection.request("/share", kEmpty);
            FAIL() << "a busy reply must fail";
        } catch (const PoolTransportError& error) {
            EXPECT_EQ(error.retryAfterMs, c.retryAfterMs);
            EXPECT_EQ(std::string(error.what()), "pool HTTP " + std::to_string(c.status) + " busy");
        }
    }
}

}  // namespace
