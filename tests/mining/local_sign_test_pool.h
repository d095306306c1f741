#pragma once

// A small scripted HTTP/1.1 pool for the local-sign tests: a real server on 127.0.0.1 (an
// ephemeral port) that answers every POST through a handler the test gives, one request per
// connection ("Connection: close"). It records every request it received. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"

struct TestPoolRequest {
    std::string path;
    Common::JsonValue body;
    std::int64_t receivedAt = 0;  // steady ns
};

struct TestPoolReply {
    int status = 200;
    std::string body;
    bool dropConnection = false;  // close the connection without answering
};

class LocalSignTestPool {
  public:
    using Handler = std::function<TestPoolReply(const TestPoolRequest& request)>;

    explicit LocalSignTestPool(Handler handler);
    ~LocalSignTestPool();
    LocalSignTestPool(const LocalSignTestPool&) = delete;
    LocalSignTestPool& operator=(const LocalSignTestPool&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::vector<TestPoolRequest> requests() const;
    std::vector<TestPoolRequest> requests(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived; false after `timeoutMs`.
    bool waitForRequests(const std::string& path, std::size_t count, int timeoutMs) const;

  private:
    void acceptLoop();
    void serve(int socket);

    Handler handler;
    int listenSocket = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<TestPoolRequest> received;
    std::vector<std::thread> servers;
};
