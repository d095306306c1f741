#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_certificates.h"

namespace TestSupport {

// One request as the server received it.
struct ReceivedRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names as sent (case kept)
    std::string body;                            // Content-Length bytes
    std::int64_t receivedAt = 0;                 // ns of Common::steadyNow() since its epoch
};

// What the server does with a request.
struct ServerReply {
    std::string bytes;        // written exactly as given
    bool closeAfter = false;  // close the connection once written
    // Write nothing and keep the connection open until the client closes it or the server
    // ends; whatever more the client sends is ignored.
    bool hold = false;
    bool drop = false;  // close the connection without answering
    // Not 0: the head goes out at once, then the rest one byte per this interval (a pool
    // trickling its reply); the server's end stops it.
    std::chrono::milliseconds trickle{0};
};

// Called on the connection's own thread: it may block (to hold a reply back), and handlers of
// different connections run at the same time. A handler that throws ends its connection
// without an answer.
using RequestHandler = std::function<ServerReply(const ReceivedRequest&)>;

struct ServerOptions {
    std::optional<ServerIdentity> tls;  // serve TLS with this certificate when set
    // TLS only: when the client closes, neither answer its close notification nor close the
    // connection (a peer that has gone silent).
    bool ignoreCloseNotify = false;
    // Keep every request for requests(); long load runs turn it off to keep memory flat.
    bool recordRequests = true;
};

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests: one thread per
// connection reads requests with a Content-Length body and answers each through the handler,
// on kept-alive connections until the client (or the reply) closes them. It counts
// connections, records the requests, the most requests per target being handled at the same
// moment and the connections held open. Every member is thread-safe.
class LoopbackHttpServer {
  public:
    explicit LoopbackHttpServer(RequestHandler handler, ServerOptions options = {});
    // Ends every connection; waits for handlers that are still running.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const;
    std::size_t acceptedConnections() const;
    std::vector<ReceivedRequest> requests() const;
    // Waits until at least `count` requests to `target` arrived; false after `timeoutMs`.
    bool waitForRequests(const std::string& target, std::size_t count, int timeoutMs) const;
    // Most requests to `target` whose handler ran at the same time.
    std::size_t peakConcurrent(const std::string& target) const;
    // Held requests (ServerReply::hold) still open, and those the client has closed.
    std::size_t heldOpen() const;
    std::size_t heldClosedByClient() const;

    // A complete response: the status line with its reason phrase, Content-Length, the
    // Connection header, any extra header lines (each ending in "\r\n") and the body.
    static std::string response(int status, const std::string& body,
                                const std::string& extraHeaders = "",
                                const std::string& connection = "keep-alive");

    class Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace TestSupport
