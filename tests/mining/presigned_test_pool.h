#pragma once

// A scripted HTTP/1.1 pool for the presigned pipeline and run tests: a real server on 127.0.0.1
// (an ephemeral port) with kept-alive connections, one thread per connection, that answers every
// POST through a handler the test gives. Handlers may block (to hold replies back) and run
// concurrently. It records every request and counts the "/work" and "/share" requests being
// answered at the same moment. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"

struct PresignedTestRequest {
    std::string path;
    Common::JsonValue body;
    std::int64_t receivedAt = 0;  // steady ns
};

struct PresignedTestReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool dropConnection = false;  // close the connection without answering
};

class PresignedTestPool {
  public:
    using Handler = std::function<PresignedTestReply(const PresignedTestRequest& request)>;

    explicit PresignedTestPool(Handler handler);
    ~PresignedTestPool();
    PresignedTestPool(const PresignedTestPool&) = delete;
    PresignedTestPool& operator=(const PresignedTestPool&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::vector<PresignedTestRequest> requests(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived; false after `timeoutMs`.
    bool waitForRequests(const std::string& path, std::size_t count, int timeoutMs) const;
    // Most requests to `path` whose handler ran at the same time.
    std::size_t peakConcurrent(const std::string& path) const;

  private:
    void acceptLoop();
    void serve(int socket);
    bool answer(int socket, const PresignedTestRequest& request);

    Handler handler;
    int listenSocket = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<PresignedTestRequest> received;
    std::size_t workActive = 0;
    std::size_t shareActive = 0;
    std::size_t workPeak = 0;
    std::size_t sharePeak = 0;
    std::vector<std::thread> servers;
};

// Helpers that build the replies of a well-behaved pool.
namespace presigned_test {

// `count` records of 3373 bytes, record i filled with the byte (seed + i).
std::string records(std::size_t count, unsigned char seed);
// A presigned work reply with the records in Base64 under "work" (JSON form).
std::string jsonWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                          std::int64_t height, const std::string& records);
// The same reply as a packed envelope; use kPackedWorkContentType as the content type.
std::string packedWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                            std::int64_t height, const std::string& records);
// {"accepted":accepted,"results":[results x true],"status":status}
std::string shareReply(std::int64_t accepted, std::size_t results, const std::string& status);
std::string base64Encode(const std::string& bytes);

}  // namespace presigned_test
