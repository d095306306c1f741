// The pool connection against replies of every shape from real servers on 127.0.0.1: which
// ones keep the connection, error pages of any size read without costing memory, and the
// replies the miner cannot read, each a retryable failure that says what was wrong.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "pool/pool_connection.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/tls_server_test.h"

using namespace Tavrin;

using Common::JsonValue;
using TestSupport::LoopbackHttpServer;
using TestSupport::LoopbackTcpServer;
using TestSupport::RawHttpPeer;
using TestSupport::ReceivedRequest;
using TestSupport::ServerReply;

namespace {

const JsonValue kEmpty(JsonValue::OBJECT);

// What a request ended with: "ok", "transport" (retryable) or "runtime", and the error text.
struct Outcome {
    std::string kind;
    std::string message;
};

Outcome attempt(PoolConnection& connection, const std::string& path) {
    try {
        connection.request(path, kEmpty);
        return {"ok", ""};
    } catch (const PoolTransportError& error) {
        return {"transport", error.what()};
    } catch (const std::runtime_error& error) {
        return {"runtime", error.what()};
    }
}

TEST(PoolConnectionReply, TheConnectionIsKeptUnlessTheReplyAsksToCloseIt) {
    struct Case {
        std::string statusLine;
        std::string connectionHeader;  // a whole header line, or nothing
        std::size_t connections;       // accepted for two requests
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "Connection: keep-alive\r\n", 1},
        {"HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", 1},
        {"HTTP/1.1 200 OK", "connection: KEEP-ALIVE\r\n", 1},
        {"HTTP/1.1 200 OK", "", 1},
        {"HTTP/1.1 200 OK", "Connection: close\r\n", 2},
        {"HTTP/1.1 200 OK", "Connection: Close\r\n", 2},
        {"HTTP/1.1 200 OK", "Connection: keep-alive, close\r\n", 2},
        {"HTTP/1.0 200 OK", "", 2},
        {"HTTP/1.0 200 OK", "Connection: Keep-Alive\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine + " / " + c.connectionHeader);
        LoopbackHttpServer server([&c](const ReceivedRequest&) {
            return ServerReply{c.statusLine + "\r\n" + c.connectionHeader +
                               "Content-Length: 14\r\n\r\n{\"accepted\":1}"};
        });
        PoolConnection connection(false, "127.0.0.1", server.port(), "");
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(connection.request("/share", kEmpty)["accepted"].getInteger(), 1);
        }
        EXPECT_EQ(server.acceptedConnections(), c.connections);
    }
}

// The peak resident memory of this process, in KiB, since the last reset.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Starts the peak over from the present resident size, so that what earlier tests in this
// process used does not hide a new peak.
bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

class PoolConnectionErrorPage : public TestSupport::TlsServerTest {};

TEST_F(PoolConnectionErrorPage, AFiftyMegabyteErrorBodyCostsNoMemoryAndIsNotDrained) {
    constexpr std::size_t kBodySize = 50000000;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // The body is written in pieces from one small buffer: the server must not hold it
        // either. It counts what it managed to write before the client left.
        std::atomic<std::size_t> written{0};
        const TestSupport::ServerIdentity* identity =
            tls ? &certificates->localhostServer() : nullptr;
        LoopbackTcpServer server([&written, identity](boost::asio::ip::tcp::socket& socket) {
            RawHttpPeer peer(socket, identity);
            while (!peer.readRequest().empty()) {
                const std::string piece(65536, 'e');
                if (!peer.send("HTTP/1.1 503 Service Unavailable\r\nConnection: keep-alive\r\n"
                               "Content-Length: " +
                               std::to_string(kBodySize) + "\r\n\r\n")) {
                    return;
                }
                for (std::size_t sent = 0; sent < kBodySize; sent += piece.size()) {
                    if (!peer.send(piece)) {
                        return;
                    }
                    written += piece.size();
                }
            }
        });
        PoolConnection connection(tls, "127.0.0.1", server.port(), certificates->caFile());
        ASSERT_TRUE(resetPeakResident());
        const long before = peakResidentKiB();
        for (const char* path : {"/work", "/share"}) {
            const Outcome outcome = attempt(connection, path);
            EXPECT_EQ(outcome.kind, "transport") << path;
            EXPECT_EQ(outcome.message, "pool HTTP 503") << path;
            EXPECT_FALSE(connection.isConnected()) << path;
        }
        const long grown = peakResidentKiB() - before;
        RecordProperty(tls ? "tls_peak_growth_kib" : "plain_peak_growth_kib",
                       std::to_string(grown));
        // Reading the body would take 50 MB at least; the bound leaves room for what the
        // sanitizers keep of freed buffers (a few MB when the TLS server runs in this process).
        EXPECT_LT(grown, 16 * 1024) << "peak resident memory grew by " << grown << " KiB";
        // Both connections were dropped, not read to their end.
        EXPECT_EQ(server.acceptedConnections(), 2u);
        EXPECT_LT(written.load(), 2 * kBodySize);
    }
}

TEST(PoolConnectionReply, RepliesThatCannotBeReadAreRetryableAndSayWhatWasWrong) {
    struct Case {
        const char* name;
        std::string reply;
        const char* kind;
        std::string message;
        bool kept;
    };
    const std::string json = "Content-Type: application/json\r\n";
    const Case cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "transport", "chunked replies are not supported", false},
        {"gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x01",
         "transport", "compressed replies are not supported (Content-Encoding: gzip)", true},
        {"no length", "HTTP/1.1 200 OK\r\n" + json + "\r\n{}", "transport",
         "pool reply without Content-Length", false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2e0\r\n\r\n{}", "transport",
         "pool reply with an invalid Content-Length: 2e0", false},
        {"HTML", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>", "transport",
         "pool HTTP 200 reply to /share is not JSON: Unable to parse", true},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "transport",
         "pool HTTP 200 reply to /share is not JSON: Unable to parse: unexpected end of stream",
         true},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", "transport", "pool HTTP 204 reply has no body",
         true},
        {"201", "HTTP/1.1 201 Created\r\n" + json + "Content-Length: 2\r\n\r\n{}", "transport",
         "pool HTTP 201 reply is not 200 OK", true},
        {"302", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         "transport", "pool HTTP 302 redirect not followed", true},
        {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
         "transport", "pool HTTP 307 redirect not followed", true},
        {"status not a number", "HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}", "transport",
         "invalid HTTP status line: HTTP/1.1 2OO OK", false},
        // Error replies keep their status mapping, whatever their body.
        {"chunked 503", "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "transport", "pool HTTP 503", false},
        {"chunked 400", "HTTP/1.1 400 Bad\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "runtime", "pool HTTP 400", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&c](const ReceivedRequest& request) {
            if (request.target == "/ok") {
                return ServerReply{LoopbackHttpServer::response(200, R"({"accepted":1})")};
            }
            return ServerReply{c.reply};
        });
        PoolConnection connection(false, "127.0.0.1", server.port(), "");
        const Outcome outcome = attempt(connection, "/share");
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(connection.isConnected(), c.kept);
        // Whatever was left of the bad reply is never read as the next one.
        EXPECT_EQ(connection.request("/ok", kEmpty)["accepted"].getInteger(), 1);
        EXPECT_EQ(server.acceptedConnections(), c.kept ? 1u : 2u);
    }
}

}  // namespace
