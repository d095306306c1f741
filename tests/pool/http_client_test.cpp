#include "pool/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "pool/pool_connection.h"
#include "tests/support/error_text.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/process_resources.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using Tavrin::ConnectException;
using Tavrin::HttpClient;
using Tavrin::HttpRequest;
using Tavrin::HttpResponse;
using Tavrin::PoolConnection;
using Tavrin::PoolConnectionLimits;
using Tavrin::PoolTransportError;
using TestSupport::LoopbackHttpServer;
using TestSupport::openDescriptorCount;
using TestSupport::ReceivedRequest;
using TestSupport::ServerReply;

// Only Content-Type and Connection are set here; the client adds Content-Length and Host itself,
// as the first test's expected head shows.
HttpRequest post(const std::string& url, const std::string& body) {
    HttpRequest request("POST", url);
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Connection", "keep-alive");
    request.setBody(body);
    return request;
}

// Comparing the whole message, rather than only the exception type, pins down which stage of the
// exchange failed.
std::string messageOf(const std::function<void()>& call) {
    return TestSupport::errorText<std::exception>(call);
}

TEST(HttpClientTest, SendsTheRequestAndReadsTheReply) {
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        // The header value is sent with two leading spaces and is read back as "spaced", and it is
        // sent as X-Extra but looked up as "x-extra": values are trimmed and names are matched
        // regardless of case.
        return ServerReply{
            LoopbackHttpServer::response(201, "reply to " + request.body, "X-Extra:  spaced\r\n")};
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    EXPECT_FALSE(client.isConnected());

    HttpResponse response;
    client.request(post("/work", "{\"n\":1}"), response);
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(response.getStatus(), 201);
    EXPECT_EQ(response.getBody(), "reply to {\"n\":1}");
    EXPECT_EQ(response.getHeader("x-extra"), "spaced");
    EXPECT_EQ(response.getHeader("connection"), "keep-alive");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The client writes its headers in name order (Connection, Content-Length, Content-Type,
    // Host), and Content-Length 7 is the length of {"n":1}. Host carries the port.
    EXPECT_EQ(requests[0].head,
              "POST /work HTTP/1.1\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 7\r\n"
              "Content-Type: application/json\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "\r\n");
    EXPECT_EQ(requests[0].body, "{\"n\":1}");
}

TEST(HttpClientTest, KeepsOneConnectionAcrossRequests) {
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        return ServerReply{LoopbackHttpServer::response(200, request.body)};
    });
    Dispatcher dispatcher;
    // A name that must be resolved, not an address, reaches the same server.
    HttpClient client(dispatcher, "localhost", server.port());
    for (int i = 0; i < 5; ++i) {
        HttpResponse response;
        client.request(post("/share", "n" + std::to_string(i)), response);
        EXPECT_EQ(response.getBody(), "n" + std::to_string(i));
    }
    // Five exchanges over one accepted connection show that keep-alive reuse works.
    EXPECT_EQ(server.acceptedConnections(), 1u);

    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    HttpResponse response;
    client.request(post("/share", "after"), response);
    EXPECT_EQ(response.getBody(), "after");
    // After disconnect() the client reconnects on demand, so the server sees a second connection.
    EXPECT_EQ(server.acceptedConnections(), 2u);
}

TEST(HttpClientTest, ManyRequestsLeakNoDescriptors) {
    TestSupport::ServerOptions options;
    options.recordRequests = false;
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return ServerReply{LoopbackHttpServer::response(200, "{}")}; },
        options);
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    HttpResponse response;
    // The warm-up opens the connection before counting, so the open socket is already included in
    // `before`.
    client.request(post("/", "warm-up"), response);
    const std::size_t before = openDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        client.request(post("/", "x"), response);
        ASSERT_EQ(response.getBody(), "{}");
        // This is true for i = 0, 250, 500 and 750. The warm-up connection plus those four
        // reconnects, plus the one after the final disconnect, make six accepted connections.
        if (i % 250 == 0) {
            client.disconnect();  // reconnects now and then, as recycling does
        }
    }
    client.disconnect();
    client.request(post("/", "x"), response);
    // One connection is open now, as at `before`, so equal counts mean that no descriptor leaked.
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(server.acceptedConnections(), 6u);
}

TEST(HttpClientTest, ReconnectsAfterTheServerClosed) {
    std::atomic<int> served{0};
    LoopbackHttpServer server([&served](const ReceivedRequest&) {
        ServerReply reply{LoopbackHttpServer::response(200, std::to_string(++served))};
        // served has already been incremented on the line above, so only the first reply closes
        // its connection.
        reply.closeAfter = served == 1;  // the first connection ends after its first reply
        return reply;
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    HttpResponse first;
    client.request(post("/", "a"), first);
    EXPECT_EQ(first.getBody(), "1");

    // The client cannot know the server closed: the next exchange fails and disconnects,
    // and the one after opens a new connection.
    HttpResponse lost;
    // The request is written to the connection the server closed, and reading the status line then
    // fails.
    EXPECT_EQ(messageOf([&] { client.request(post("/", "b"), lost); }),
              "Failed to read HTTP response line");
    EXPECT_FALSE(client.isConnected());
    HttpResponse again;
    client.request(post("/", "c"), again);
    EXPECT_EQ(again.getBody(), "2");
    EXPECT_EQ(server.acceptedConnections(), 2u);
}

TEST(HttpClientTest, ReplyFaultsDisconnectWithTheParserMessage) {
    struct Case {
        const char* name;
        std::string reply;
        std::string message;
    };
    // "X-Long: " is 8 characters, so the header line holds exactly 8192 characters before its
    // CRLF.
    const std::string longHeader = "X-Long: " + std::string(8192 - 8, 'a') + "\r\n";
    std::string hundredHeaders;
    // Every line is short, so "too large" here comes from a bound on the header block, not on any
    // single line.
    for (int i = 0; i < 100; ++i) {
        hundredHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    }
    // "truncated body" announces 100 bytes but sends 9 before closing. The two "head cut" cases
    // close inside a line and after a whole line that has no blank line following it.
    const Case cases[] = {
        {"long line", "HTTP/1.1 200 OK\r\n" + longHeader + "\r\n", "HTTP line too large"},
        {"many headers", "HTTP/1.1 200 OK\r\n" + hundredHeaders + "\r\n", "HTTP headers too large"},
        {"huge body", "HTTP/1.1 200 OK\r\nContent-Length: 50000001\r\n\r\n", "HTTP body too large"},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
         "Failed to read complete HTTP body"},
        {"head cut", "HTTP/1.1 200 OK\r\nConnection: keep-al",
         "Failed to read HTTP response headers"},
        {"head cut after a whole line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
         "Failed to read HTTP response headers"},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server([&c](const ReceivedRequest&) {
            ServerReply reply{c.reply};
            // Closing after the reply turns each truncated case into end of stream instead of a
            // wait.
            reply.closeAfter = true;
            return reply;
        });
        Dispatcher dispatcher;
        HttpClient client(dispatcher, "127.0.0.1", server.port());
        HttpResponse response;
        EXPECT_EQ(messageOf([&] { client.request(post("/", "x"), response); }), c.message)
            << c.name;
        // Every parser fault leaves the connection dropped, because its position in the byte
        // stream is unknown.
        EXPECT_FALSE(client.isConnected()) << c.name;
    }
}

TEST(HttpClientTest, AReplyWithoutContentLengthHasAnEmptyBody) {
    LoopbackHttpServer server([](const ReceivedRequest&) {
        // Without Content-Length the bytes after the head are not read as the body, and the status
        // is still 200.
        return ServerReply{"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n{\"ignored\":true}"};
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    HttpResponse response;
    client.request(post("/", "x"), response);
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_EQ(response.getBody(), "");
}

TEST(HttpClientTest, AnInterimReplyIsFollowedByTheRealOne) {
    LoopbackHttpServer server([](const ReceivedRequest&) {
        // The 100 Continue head is consumed before the real reply. Three exchanges on one
        // connection show that no leftover bytes shift the later replies.
        return ServerReply{"HTTP/1.1 100 Continue\r\n\r\n" +
                           LoopbackHttpServer::response(200, "real")};
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    for (int i = 0; i < 3; ++i) {  // the connection stays in step across exchanges
        HttpResponse response;
        client.request(post("/", "x"), response);
        EXPECT_EQ(response.getStatus(), 200);
        EXPECT_EQ(response.getBody(), "real");
    }
    EXPECT_EQ(server.acceptedConnections(), 1u);
}

TEST(HttpClientTest, AnOversizedSuccessIsRefusedFromItsLengthWithoutWaitingForTheBody) {
    // The head announces 49 MB, a little of it follows, and the server then keeps the
    // connection open: reading the body would wait for the time-out.
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        if (request.body == "small") {
            return ServerReply{LoopbackHttpServer::response(200, "fine")};
        }
        // The head announces 49,000,000 bytes, only 65,536 follow, and the connection stays open.
        return ServerReply{
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 49000000\r\n\r\n" +
            std::string(65536, 'x')};
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    client.setTimeout(std::chrono::seconds(5));
    // The bound is 4 MiB. The announced length exceeds it, so SuccessBodyTooLarge is thrown from
    // the head alone, and finishing in under 2 s, against a 5 s time-out, shows that the body was
    // not awaited.
    client.setMaxSuccessBodyLength(4194304);
    HttpResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request(post("/", "big"), response), Tavrin::SuccessBodyTooLarge);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(client.isConnected());  // the unread body makes the connection useless
    // The refused connection was dropped, so this request opens a new one and succeeds.
    client.request(post("/", "small"), response);
    EXPECT_EQ(response.getBody(), "fine");
}

// The pool connection turns that refusal into its fatal "oversized pool response"; bodies up to
// the bound and error replies of any size keep their old outcomes.
TEST(HttpClientTest, ThePoolConnectionRefusesAnAnnouncedOversizedSuccessAsFatal) {
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        // Requests to /share get a 503 with a 5,000,000-byte body; any other target gets a 49 MB
        // success head followed by one byte.
        if (request.target == "/share") {
            return ServerReply{LoopbackHttpServer::response(503, std::string(5000000, ' '))};
        }
        return ServerReply{
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 49000000\r\n\r\n{"};
    });
    PoolConnectionLimits limits;
    // Finishing in under 2 s, against this 5 s limit, shows that the refusal did not wait on the
    // silent body.
    limits.silenceTimeout = std::chrono::seconds(5);
    PoolConnection connection(false, "127.0.0.1", server.port(), "", limits);
    const auto start = std::chrono::steady_clock::now();
    // Three outcomes are told apart: acceptance, a retryable transport error, and the fatal
    // runtime_error whose text is checked.
    try {
        connection.request("/work", Common::JsonValue(Common::JsonValue::OBJECT));
        ADD_FAILURE() << "accepted";
    } catch (const PoolTransportError& error) {
        ADD_FAILURE() << "retryable: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "oversized pool response");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(connection.isConnected());
    // A 5 MB error body is still read whole and mapped by its status.
    EXPECT_THROW(connection.request("/share", Common::JsonValue(Common::JsonValue::OBJECT)),
                 PoolTransportError);
}

TEST(HttpClientTest, TheTimeoutWrapperGivesUpOnASilentServer) {
    std::atomic<int> requests{0};
    LoopbackHttpServer server([&requests](const ReceivedRequest&) {
        ServerReply reply{LoopbackHttpServer::response(200, "late")};
        // Only the first request is held unanswered; every later request gets "late" at once.
        reply.hold = ++requests == 1;  // the first request is never answered
        return reply;
    });
    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port());
    client.setTimeout(std::chrono::milliseconds(150));
    HttpResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { client.request(post("/", "x"), response); }),
              "HTTP request timed out waiting for a response");
    // The call lasted at least the full 150 ms, so the failure came from the time-out and not from
    // an early error.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_FALSE(client.isConnected());

    // The timed-out connection was dropped, so this answer comes over a second accepted
    // connection.
    client.request(post("/", "y"), response);
    EXPECT_EQ(response.getBody(), "late");
    EXPECT_EQ(server.acceptedConnections(), 2u);

    // Without the wrapper the exchange simply waits for the reply.
    client.setUseTimeout(false);
    // This is the third request, so the server answers it at once.
    client.request(post("/", "z"), response);
    EXPECT_EQ(response.getBody(), "late");
}

TEST(HttpClientTest, ConnectFailuresAreConnectExceptionsWithTheCause) {
    // The server is destroyed when the block ends, so nothing listens on the port it leaves
    // behind.
    uint16_t closedPort = 0;
    {
        TestSupport::LoopbackTcpServer server([](boost::asio::ip::tcp::socket&) {});
        closedPort = server.port();
    }
    Dispatcher dispatcher;
    struct Case {
        std::string host;
        std::string prefix;
    };
    // Each case gives only the start of the message, since the text for an unresolvable name
    // depends on the resolver.
    const Case cases[] = {
        {"127.0.0.1", "Connect failed: Connection refused"},
        {"no-such-host.invalid", "name "},  // not found, or no name server to ask
    };
    for (const Case& c : cases) {
        HttpClient client(dispatcher, c.host, closedPort);
        HttpResponse response;
        try {
            client.request(post("/", "x"), response);
            ADD_FAILURE() << c.host << ": connected";
        } catch (const ConnectException& error) {
            // rfind with position 0 checks that the message starts with the prefix.
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
        }
        EXPECT_FALSE(client.isConnected());
    }
}

TEST(HttpClientTest, AConnectThatNeverCompletesIsBounded) {
    // A listener whose accept queue is full drops further connection attempts, so the next
    // connect hangs in SYN retries, as with an unreachable pool.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io);
    const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    listener.open(any.protocol());
    listener.bind(any);
    // The listener is never accepted from, so the queued attempts stay in its queue.
    listener.listen(0);
    const uint16_t port = listener.local_endpoint().port();
    // Non-blocking attempts fill the queue without waiting for their own completion.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect returns at once, usually still in progress; its result is ignored
        // on purpose.
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }

    Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", port);
    // The 300 ms limit must also bound the connect, or the call would last through the kernel's
    // SYN retries.
    client.setTimeout(std::chrono::milliseconds(300));
    HttpResponse response;
    const auto start = std::chrono::steady_clock::now();
    const std::string message = messageOf([&] { client.request(post("/", "x"), response); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Records which of the two accepted outcomes occurred on this host.
    RecordProperty("outcome", message);
    if (message == "Connect failed: Connection timed out") {
        EXPECT_GE(elapsed, 300ms);
        // The upper bound only rules out waiting for the kernel's own connect time-out.
        EXPECT_LT(elapsed, 30s);
    } else {
        // The kernel accepted the connection after all; then the request itself timed out.
        EXPECT_EQ(message, "HTTP request timed out waiting for a response");
    }
    EXPECT_FALSE(client.isConnected());
    // Closing the fillers releases the queue; the listener is closed by its destructor.
    for (const int fd : fillers) {
        close(fd);
    }
}

}  // namespace
