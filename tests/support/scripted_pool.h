#pragma once

// A scripted HTTP/1.1 pool for the mining tests: a real server on 127.0.0.1 (an ephemeral port),
// one thread per connection, that answers every POST through a handler the test gives. Handlers
// may block (to hold replies back) and run concurrently. Connections are kept alive unless the
// pool is told to close each one after its reply ("Connection: close"). It records every request
// and the most requests per path being answered at the same moment. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"

namespace TestSupport {

struct ScriptedRequest {
    std::string path;
    Common::JsonValue body;
    std::int64_t receivedAt = 0;  // steady-clock ns, as steadyNanoseconds() counts them
};

struct ScriptedReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool dropConnection = false;  // close the connection without answering
    // Never answer: keep the connection open until the client closes it or the pool ends.
    bool hold = false;
    std::string extraHeaders{};  // header lines added to the reply, each ending in "\r\n"
};

class ScriptedPool {
  public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest& request)>;

    enum class Connections {
        keepAlive,        // "Connection: keep-alive", the next request may follow on it
        closeAfterReply,  // "Connection: close", one request per connection
    };

    explicit ScriptedPool(Handler handler, Connections connections = Connections::keepAlive);
    ~ScriptedPool();
    ScriptedPool(const ScriptedPool&) = delete;
    ScriptedPool& operator=(const ScriptedPool&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::vector<ScriptedRequest> requests() const;
    std::vector<ScriptedRequest> requests(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived; false after `timeoutMs`.
    bool waitForRequests(const std::string& path, std::size_t count, int timeoutMs) const;
    // Most requests to `path` whose handler ran at the same time.
    std::size_t peakConcurrent(const std::string& path) const;
    // Held requests (ScriptedReply::hold) still open, and those the client has closed.
    std::size_t heldOpen() const;
    std::size_t heldClosedByClient() const;

  private:
    struct Activity {
        std::size_t active = 0;
        std::size_t peak = 0;
    };

    void acceptLoop();
    void serve(int socket);
    bool answer(int socket, const ScriptedRequest& request);
    // Waits until the client closes the socket or the pool ends; never answers.
    void holdOpen(int socket);

    Handler handler;
    Connections connections;
    int listenSocket = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ScriptedRequest> received;
    std::map<std::string, Activity> activity;
    std::size_t held = 0;
    std::size_t heldClosed = 0;
    std::vector<std::thread> servers;
};

}  // namespace TestSupport
