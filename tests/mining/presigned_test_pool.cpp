/*
 * A loopback HTTP test server that hands each request to a caller-supplied handler and records it,
 * plus helpers that build work and share reply bodies. The constructor binds a kernel-chosen port
 * and starts an accept thread. Each accepted connection gets its own thread running serve, which
 * splits keep-alive traffic into requests and passes each to answer. answer records the request,
 * tracks per-path in-flight counts, wakes waiters and writes the handler's reply. All shared state
 * is guarded by one mutex, and every loop polls in 20 ms slices so it can notice stopping.
 */
#include "presigned_test_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "mining/steady_time.h"
#include "pool/packed_work.h"

namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer come back
// as an error instead of raising SIGPIPE. Returns false on an error or a zero-byte write.
bool writeAll(int socket, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written =
            ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Content-Length of a request head (0 when absent).
std::size_t contentLength(const std::string& head) {
    const std::string lower = lowercase(head);
    // The leading "\r\n" anchors the match to the start of a header line. The request line always
    // comes first, so even the first header follows a line break. The offset 17 is the length of
    // this search text. stoul throws on a non-numeric value, which ends the connection through the
    // catch in acceptLoop.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
}

}  // namespace

PresignedTestPool::PresignedTestPool(Handler handler) : handler(std::move(handler)) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into any child process the test spawns.
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        throw std::runtime_error("test pool: socket failed");
    }
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into
    // listenPort.
    address.sin_port = 0;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 64) != 0) {
        ::close(listenSocket);
        throw std::runtime_error("test pool: bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

PresignedTestPool::~PresignedTestPool() {
    // stopping is set first so acceptLoop exits within one poll interval. The acceptor is joined
    // before servers is swapped out, so no thread can be added after the swap.
    stopping = true;
    acceptor.join();
    ::close(listenSocket);
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished.swap(servers);
    }
    for (std::thread& server : finished) {
        server.join();
    }
}

std::vector<PresignedTestRequest> PresignedTestPool::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PresignedTestRequest> matching;
    for (const PresignedTestRequest& request : received) {
        if (request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

bool PresignedTestPool::waitForRequests(const std::string& path, std::size_t count,
                                        int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns true as soon as the matching count reaches count, or false if the timeout passes
    // first. answer notifies after each recorded request.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(),
                                                      [&](const PresignedTestRequest& request) {
                                                          return request.path == path;
                                                      })) >= count;
    });
}

std::size_t PresignedTestPool::peakConcurrent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Any path other than "/work" reports the share peak.
    return path == "/work" ? workPeak : sharePeak;
}

void PresignedTestPool::acceptLoop() {
    while (!stopping) {
        pollfd waiting{listenSocket, POLLIN, 0};
        // The 20 ms timeout lets the loop recheck stopping. Timeouts and poll errors both just
        // loop again.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        // servers is guarded because the destructor swaps it out under the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        servers.emplace_back([this, socket] {
            try {
                serve(socket);
            } catch (...) {
                // A malformed request just ends its connection.
            }
            ::close(socket);
        });
    }
}

void PresignedTestPool::serve(int socket) {
    std::string data;
    char buffer[65536];
    for (;;) {
        // One request per pass; the connection stays open for the next one (keep-alive).
        std::size_t headEnd = data.find("\r\n\r\n");
        // Waits until the head is complete and the whole body is buffered. For example, with
        // headEnd at 100 and a Content-Length of 20, it needs 124 bytes. The head is passed with
        // its final "\r\n" so the header search can match the last header line.
        while (headEnd == std::string::npos ||
               data.size() < headEnd + 4 + contentLength(data.substr(0, headEnd + 2))) {
            if (stopping) {
                return;
            }
            pollfd waiting{socket, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            data.append(buffer, static_cast<std::size_t>(got));
            headEnd = data.find("\r\n\r\n");
        }
        const std::string head = data.substr(0, headEnd + 2);
        const std::size_t length = contentLength(head);
        PresignedTestRequest request;
        // The path is the text between the first two spaces, so "POST /work HTTP/1.1" gives
        // "/work".
        const std::size_t pathStart = head.find(' ') + 1;
        request.path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
        request.body = Common::JsonValue::fromString(data.substr(headEnd + 4, length));
        request.receivedAt = steadyNanoseconds();
        // Removes only the bytes consumed, so a pipelined next request stays at the front of data.
        data.erase(0, headEnd + 4 + length);
        if (!answer(socket, request)) {
            return;
        }
    }
}

bool PresignedTestPool::answer(int socket, const PresignedTestRequest& request) {
    const bool isWork = request.path == "/work";
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
        std::size_t& active = isWork ? workActive : shareActive;
        std::size_t& peak = isWork ? workPeak : sharePeak;
        // The increment happens before the max, so the peak includes this request. Two overlapping
        // /work calls give a peak of 2.
        peak = std::max(peak, ++active);
    }
    changed.notify_all();
    PresignedTestReply reply;
    try {
        reply = handler(request);
    } catch (...) {
        reply.status = 500;
        reply.body = "{\"error\":\"test handler failed\"}";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The count drops only after the handler returns, so the peaks measure handlers that
        // overlapped in time.
        --(isWork ? workActive : shareActive);
    }
    // Returning false ends serve without writing anything, and the connection thread then closes
    // the socket.
    if (reply.dropConnection) {
        return false;
    }
    // The reason phrase is "OK" for 200 and "Error" for every other status.
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                             (reply.status == 200 ? " OK" : " Error") +
                             "\r\nContent-Type: " + reply.contentType +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             "\r\nConnection: keep-alive\r\n\r\n" + reply.body;
    return writeAll(socket, text);
}

namespace presigned_test {

std::string records(std::size_t count, unsigned char seed) {
    std::string bytes;
    // Each record is 3373 bytes, all set to seed + i; the char conversion wraps past 255.
    bytes.reserve(count * 3373);
    for (std::size_t i = 0; i < count; ++i) {
        bytes.append(3373, static_cast<char>(seed + i));
    }
    return bytes;
}

// Standard padded base64. One trailing byte becomes two characters plus "==", and two trailing
// bytes become three characters plus "=".
std::string base64Encode(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                               static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += alphabet[(value >> shift) & 63];
        }
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) {
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text += alphabet[(value >> 18) & 63];
        text += alphabet[(value >> 12) & 63];
        text += left == 2 ? alphabet[(value >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

namespace {

// extra is inserted just before the closing brace, so it must be empty or begin with a comma.
std::string workMetadata(const std::string& job, std::int64_t count, std::int64_t difficulty,
                         std::int64_t height, const std::string& extra) {
    return "{\"count\":" + std::to_string(count) + ",\"difficulty\":" + std::to_string(difficulty) +
           ",\"height\":" + std::to_string(height) + ",\"job\":\"" + job +
           "\",\"protocol\":\"qor-presigned-v2\",\"server_ms\":0.5" + extra + "}";
}

}  // namespace

std::string jsonWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                          std::int64_t height, const std::string& records) {
    return workMetadata(job, count, difficulty, height,
                        ",\"work\":\"" + base64Encode(records) + "\"");
}

std::string packedWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                            std::int64_t height, const std::string& records) {
    // The packed form leaves the work field out of the JSON and passes the raw records to
    // packWorkEnvelope.
    return packWorkEnvelope(workMetadata(job, count, difficulty, height, ""), records);
}

// The results array holds results copies of true, for example 2 gives [true,true] and 0 gives [].
std::string shareReply(std::int64_t accepted, std::size_t results, const std::string& status) {
    std::string list;
    for (std::size_t i = 0; i < results; ++i) {
        list += i == 0 ? "true" : ",true";
    }
    return "{\"accepted\":" + std::to_string(accepted) + ",\"results\":[" + list +
           "],\"status\":\"" + status + "\"}";
}

}  // namespace presigned_test
