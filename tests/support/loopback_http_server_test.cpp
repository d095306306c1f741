// The scripted test server's own promises, seen from a bare socket: what the network tests rely
// on when they hold, drop or count.

#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using TestSupport::LoopbackHttpServer;
using TestSupport::ReceivedRequest;
using TestSupport::ServerReply;
using TestSupport::waitUntil;

// A blocking client connection to the server under test.
class Client {
  public:
    // Connects at once and blocks; a failed connect throws.
    explicit Client(std::uint16_t port) : socket(io) {
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    // asio::write returns only after every byte has been written.
    void send(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }

    // One reply with a Content-Length body, as the server writes it.
    std::string readReply() {
        // read_until can read past the blank line, so the streambuf may already hold body bytes or
        // the next reply; headSize counts up to and including "\r\n\r\n".
        const std::size_t headSize = boost::asio::read_until(socket, buffer, "\r\n\r\n");
        const auto begin = boost::asio::buffers_begin(buffer.data());
        const std::string head(begin, begin + static_cast<std::ptrdiff_t>(headSize));
        buffer.consume(headSize);
        const std::size_t at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at "\r", so "Content-Length: 17\r\n"
        // gives 17. The match is case-sensitive, and a missing header means an empty body.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        // Only the missing part is read: a body of 10 with 4 bytes already buffered reads exactly
        // 6 more.
        if (buffer.size() < length) {
            boost::asio::read(socket, buffer,
                              boost::asio::transfer_exactly(length - buffer.size()));
        }
        const auto body = boost::asio::buffers_begin(buffer.data());
        const std::string reply =
            head + std::string(body, body + static_cast<std::ptrdiff_t>(length));
        // Consuming only this body leaves a pipelined next reply in the buffer for the next call.
        buffer.consume(length);
        return reply;
    }

    // True once the server has closed its end (and sent nothing more).
    bool closedByServer() {
        char byte;
        boost::system::error_code error;
        // Blocks until a byte, end of stream or an error arrives; a received byte or a reset
        // instead of a clean end gives false.
        const std::size_t got = socket.read_some(boost::asio::buffer(&byte, 1), error);
        return got == 0 && error == boost::asio::error::eof;
    }

    void close() { socket.close(); }

  private:
    boost::asio::io_context io;
    tcp::socket socket;
    boost::asio::streambuf buffer;
};

// post("/a", "xy") sends Content-Length: 2 followed by the body right after the blank line.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Replies 200 with keep-alive and the body "target body"; "/first 0123456789" is 17 bytes, hence
// Content-Length 17 below.
ServerReply echo(const ReceivedRequest& request) {
    return ServerReply{LoopbackHttpServer::response(200, request.target + " " + request.body)};
}

TEST(LoopbackHttpServer, ReadsBodiesInPiecesAndAnswersInOrderOnOneConnection) {
    LoopbackHttpServer server(echo);
    Client client(server.port());
    const std::string first = post("/first", "0123456789");
    // The head, then the body in two writes: the server waits for all ten bytes.
    client.send(first.substr(0, first.size() - 10));
    // The pauses give the server a chance to see the body arrive in separate reads.
    std::this_thread::sleep_for(50ms);
    client.send("01234");
    std::this_thread::sleep_for(50ms);
    // The rest of the body and the whole second request share one write, so the server must split
    // them at the Content-Length boundary.
    client.send("56789" + post("/second", "{}"));
    EXPECT_EQ(client.readReply(),
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: keep-alive\r\n\r\n"
              "/first 0123456789");
    // "/second {}" is 7 + 1 + 2 = 10 bytes.
    EXPECT_EQ(client.readReply(),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n"
              "/second {}");

    // Both requests arrived on the one kept-alive connection.
    EXPECT_EQ(server.acceptedConnections(), 1u);
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/first");
    EXPECT_EQ(requests[0].headers.at("Host"), "test");
    EXPECT_EQ(requests[0].body, "0123456789");
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_LE(requests[0].receivedAt, requests[1].receivedAt);
}

TEST(LoopbackHttpServer, HeldRequestsAreCountedUntilTheClientLeavesDroppedOnesCloseAtOnce) {
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        ServerReply reply = echo(request);
        reply.hold = request.target == "/hold";
        reply.drop = request.target == "/drop";
        reply.closeAfter = request.target == "/last";
        return reply;
    });
    Client holding(server.port());
    holding.send(post("/hold", "x"));
    // heldOpen reaches 1 only once the handler has run and the hold has begun.
    ASSERT_TRUE(waitUntil([&] { return server.heldOpen() == 1; }, 10000));
    // More bytes on a held connection are not taken as a request.
    holding.send(post("/ignored", ""));

    Client dropped(server.port());
    dropped.send(post("/drop", ""));
    EXPECT_TRUE(dropped.closedByServer());

    Client last(server.port());
    last.send(post("/last", "y"));
    EXPECT_EQ(last.readReply(),
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\n/last y");
    EXPECT_TRUE(last.closedByServer());

    EXPECT_EQ(server.heldClosedByClient(), 0u);
    holding.close();
    EXPECT_TRUE(waitUntil([&] { return server.heldClosedByClient() == 1; }, 10000));
    EXPECT_EQ(server.heldOpen(), 0u);
    // A zero timeout still succeeds because the request was recorded earlier.
    EXPECT_TRUE(server.waitForRequests("/hold", 1, 0));
    // The bytes sent on the held connection were never recorded as a request.
    EXPECT_FALSE(server.waitForRequests("/ignored", 1, 100));
}

TEST(LoopbackHttpServer, HandlersOfDifferentConnectionsRunAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    int metTheOthers = 0;
    LoopbackHttpServer server([&](const ReceivedRequest& request) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        arrived.notify_all();
        // Each handler waits for the other two: one handler at a time would wait out the bound.
        if (arrived.wait_for(lock, 10s, [&] { return waiting == 3; })) {
            ++metTheOthers;
        }
        return echo(request);
    });
    std::vector<std::thread> clients;
    std::vector<std::string> replies(3);
    for (std::string& reply : replies) {
        clients.emplace_back([&server, &reply] {
            Client client(server.port());
            client.send(post("/work", "w"));
            reply = client.readReply();
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const std::string& reply : replies) {
        EXPECT_NE(reply.find("\r\n\r\n/work w"), std::string::npos) << reply;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(metTheOthers, 3);
    }
    // The peak counts the three handlers that were inside at once; a target never requested gives
    // 0.
    EXPECT_EQ(server.peakConcurrent("/work"), 3u);
    EXPECT_EQ(server.peakConcurrent("/other"), 0u);
    EXPECT_EQ(server.acceptedConnections(), 3u);
}

TEST(LoopbackHttpServer, EndingTheServerClosesHeldAndHalfReadConnections) {
    // Held in a unique_ptr so that reset() can destroy the server in the middle of the test.
    auto server = std::make_unique<LoopbackHttpServer>([](const ReceivedRequest& request) {
        ServerReply reply = echo(request);
        reply.hold = true;
        return reply;
    });
    Client held(server->port());
    held.send(post("/hold", ""));
    ASSERT_TRUE(waitUntil([&] { return server->heldOpen() == 1; }, 10000));
    Client halfway(server->port());
    // The full request is 64 bytes (a 54-byte head and a 10-byte body), so 60 bytes send the whole
    // head and only 6 body bytes.
    halfway.send(post("/cut", "0123456789").substr(0, 60));
    // Makes sure the second connection was accepted before the server is destroyed.
    ASSERT_TRUE(waitUntil([&] { return server->acceptedConnections() == 2; }, 10000));

    server.reset();
    EXPECT_TRUE(held.closedByServer());
    EXPECT_TRUE(halfway.closedByServer());
}

TEST(LoopbackHttpServer, AThrowingHandlerEndsItsConnectionWithoutAnAnswer) {
    LoopbackHttpServer server([](const ReceivedRequest& request) -> ServerReply {
        if (request.target == "/fail") {
            throw std::runtime_error("scripted failure");
        }
        return echo(request);
    });
    Client failing(server.port());
    failing.send(post("/fail", ""));
    EXPECT_TRUE(failing.closedByServer());
    // A fresh connection is still served after the other one ended through a throw.
    Client next(server.port());
    next.send(post("/fine", "z"));
    EXPECT_NE(next.readReply().find("\r\n\r\n/fine z"), std::string::npos);
}

}  // namespace
