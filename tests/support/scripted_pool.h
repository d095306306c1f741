#pragma once

// A scripted HTTP/1.1 pool for the mining tests: the loopback test server answering every POST
// with a status, a JSON (or other) body and headers that a handler the test gives returns for
// the request's path and parsed body. Handlers may block (to hold replies back) and run
// concurrently. Connections are kept alive unless the pool is told to close each one after its
// reply ("Connection: close"). Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "tests/support/loopback_http_server.h"

namespace TestSupport {

struct ScriptedRequest {
    std::string path;
    Common::JsonValue body;
    std::int64_t receivedAt = 0;  // ns of Common::steadyNow() since its epoch
};

struct ScriptedReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool dropConnection = false;  // close the connection without answering
    // Never answer: keep the connection open until the client closes it or the pool ends.
    bool hold = false;
    std::string extraHeaders{};  // header lines added to the reply, each ending in "\r\n"
    // Not 0: the body arrives one byte per this interval after the head.
    std::chrono::milliseconds trickle{0};
};

class ScriptedPool {
  public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest& request)>;

    enum class Connections {
        keepAlive,        // "Connection: keep-alive", the next request may follow on it
        closeAfterReply,  // "Connection: close", one request per connection
    };

    explicit ScriptedPool(Handler handler, Connections connections = Connections::keepAlive);
    ScriptedPool(const ScriptedPool&) = delete;
    ScriptedPool& operator=(const ScriptedPool&) = delete;

    std::uint16_t port() const { return server.port(); }
    std::vector<ScriptedRequest> requests() const;
    std::vector<ScriptedRequest> requests(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived; false after `timeoutMs`.
    bool waitForRequests(const std::string& path, std::size_t count, int timeoutMs) const {
        return server.waitForRequests(path, count, timeoutMs);
    }
    // Most requests to `path` whose handler ran at the same time.
    std::size_t peakConcurrent(const std::string& path) const {
        return server.peakConcurrent(path);
    }
    // Held requests (ScriptedReply::hold) still open, and those the client has closed.
    std::size_t heldOpen() const { return server.heldOpen(); }
    std::size_t heldClosedByClient() const { return server.heldClosedByClient(); }

  private:
    LoopbackHttpServer server;
};

}  // namespace TestSupport
