/*
 * Runs the scripted loopback HTTP server declared in the header. The constructor binds an
 * ephemeral port and starts acceptLoop, which gives each accepted connection its own thread
 * running serve. serve reads one request, records it under the mutex, wakes waitForRequests, then
 * answers with the handler's reply. The destructor sets stopping and joins the acceptor before the
 * connection threads, so no thread is added while they are joined.
 */
#include "local_sign_test_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "mining/steady_time.h"

namespace {

// Loops because send may write only part of the buffer; MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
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

// Only the three statuses these tests use get their standard phrase; any other code is sent with
// the word Status.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

LocalSignTestPool::LocalSignTestPool(Handler handler) : handler(std::move(handler)) {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        throw std::runtime_error("test pool: socket failed");
    }
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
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

LocalSignTestPool::~LocalSignTestPool() {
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

std::vector<TestPoolRequest> LocalSignTestPool::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// Filters a copy taken under the lock, so moving out of it touches no shared state.
std::vector<TestPoolRequest> LocalSignTestPool::requests(const std::string& path) const {
    std::vector<TestPoolRequest> matching;
    for (TestPoolRequest& request : requests()) {
        if (request.path == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

bool LocalSignTestPool::waitForRequests(const std::string& path, std::size_t count,
                                        int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate recounts matching requests on every wake, so notifications for other paths or
    // spurious wakeups do not end the wait early.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t matching = 0;
        for (const TestPoolRequest& request : received) {
            matching += request.path == path ? 1 : 0;
        }
        return matching >= count;
    });
}

void LocalSignTestPool::acceptLoop() {
    while (!stopping) {
        pollfd waiting{listenSocket, POLLIN, 0};
        // The 20 ms poll timeout lets the loop notice stopping instead of blocking in accept.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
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

void LocalSignTestPool::serve(int socket) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    char buffer[16384];
    const std::int64_t deadline = steadyNanoseconds() + 10'000'000'000;
    for (;;) {
        // Done once the blank line after the headers and contentLength body bytes have arrived; a
        // request without Content-Length ends right at the head.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength) {
            break;
        }
        pollfd waiting{socket, POLLIN, 0};
        if (stopping || steadyNanoseconds() > deadline) {
            return;
        }
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = data.substr(0, headEnd);
                for (char& c : head) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                const std::size_t field = head.find("content-length:");
                if (field != std::string::npos) {
                    // 15 is the length of "content-length:"; stoul skips the following spaces, and
                    // a value it cannot parse throws, which the catch in acceptLoop turns into a
                    // closed connection.
                    contentLength = std::stoul(head.substr(field + 15));
                }
            }
        }
    }
    TestPoolRequest request;
    // The path is the second space-separated token of the request line, so "POST /work HTTP/1.1"
    // gives "/work".
    const std::size_t pathStart = data.find(' ') + 1;
    request.path = data.substr(pathStart, data.find(' ', pathStart) - pathStart);
    request.body = Common::JsonValue::fromString(data.substr(headEnd + 4, contentLength));
    request.receivedAt = steadyNanoseconds();
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
    }
    // The request is recorded and waiters are woken before the handler runs, so a test can see a
    // request whose reply is still pending or never sent.
    changed.notify_all();
    const TestPoolReply reply = handler(request);
    if (reply.dropConnection) {
        return;
    }
    writeAll(socket, "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body);
}
