#pragma once

// A bare HTTP/1.1 client for the monitoring tests: a TCP connection to 127.0.0.1 on which a
// test writes exactly the bytes it wants (a silent client, a request with a body, two requests
// on one connection) and reads replies by their Content-Length. Each read gives up after 30 s
// so that a broken server fails a test instead of hanging it. One object per thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace MonitoringTest {

struct ProbeReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class HttpProbe {
  public:
    // Connects at once; throws std::runtime_error when it cannot.
    explicit HttpProbe(std::uint16_t port);
    ~HttpProbe();
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    void send(const std::string& bytes);
    // Reads one reply: the head, then Content-Length bytes of body unless `headRequest`. Empty
    // when the server closed the connection before a complete reply.
    std::optional<ProbeReply> readReply(bool headRequest = false);
    // True once the server has closed the connection (reads end of stream) within `timeoutMs`.
    bool closedByServer(int timeoutMs);
    // Bytes read past the last complete reply.
    const std::string& leftover() const { return pending; }

  private:
    int socket = -1;
    std::string pending;  // bytes read past the last reply
};

// "METHOD target HTTP/1.1" with a Host header and "Connection: close".
std::string requestText(const std::string& method, const std::string& target);

// One request on a fresh connection; throws std::runtime_error without a complete reply.
ProbeReply fetch(std::uint16_t port, const std::string& target, const std::string& method = "GET");

// A port on 127.0.0.1 that nothing listened on a moment ago (for the miner's --metrics).
std::uint16_t freeLoopbackPort();

}  // namespace MonitoringTest
