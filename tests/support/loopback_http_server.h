#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
};

// What the server does with a request.
struct ServerReply {
    std::string bytes;        // written exactly as given
    bool closeAfter = false;  // close the connection once written
    bool silent = false;      // write nothing and keep the connection open
};

using RequestHandler = std::function<ServerReply(const ReceivedRequest&)>;

struct ServerOptions {
    std::optional<ServerIdentity> tls;  // serve TLS with this certificate when set
    // TLS only: when the client closes, neither answer its close notification nor close the
    // connection (a peer that has gone silent).
    bool ignoreCloseNotify = false;
    // Keep every request for requests(); long load runs turn it off to keep memory flat.
    bool recordRequests = true;
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests. It reads requests with a
// Content-Length body, calls the handler on its own thread, and serves kept-alive connections
// until the client (or the reply) closes them. Counters and the request log are thread-safe.
class LoopbackHttpServer {
  public:
    explicit LoopbackHttpServer(RequestHandler handler, ServerOptions options = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const;
    std::size_t acceptedConnections() const;
    std::vector<ReceivedRequest> requests() const;

    // A complete response with Content-Length, "Connection: keep-alive" and any extra header
    // lines (each ending in "\r\n").
    static std::string response(int status, const std::string& body,
                                const std::string& extraHeaders = "");

    class Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace TestSupport
