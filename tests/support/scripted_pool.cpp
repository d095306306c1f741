#include "tests/support/scripted_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace TestSupport {

namespace {

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

ScriptedPool::ScriptedPool(Handler handler, Connections connections)
    : handler(std::move(handler)), connections(connections) {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        throw std::runtime_error("scripted pool: socket failed");
    }
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 64) != 0) {
        ::close(listenSocket);
        throw std::runtime_error("scripted pool: bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedPool::~ScriptedPool() {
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

std::vector<ScriptedRequest> ScriptedPool::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<ScriptedRequest> ScriptedPool::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ScriptedRequest> matching;
    for (const ScriptedRequest& request : received) {
        if (request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

bool ScriptedPool::waitForRequests(const std::string& path, std::size_t count,
                                   int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<std::size_t>(std::count_if(
                   received.begin(), received.end(),
                   [&](const ScriptedRequest& request) { return request.path == path; })) >= count;
    });
}

std::size_t ScriptedPool::heldOpen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
}

std::size_t ScriptedPool::heldClosedByClient() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heldClosed;
}

void ScriptedPool::holdOpen(int socket) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++held;
    }
    bool closedByClient = false;
    char buffer[4096];
    while (!stopping) {
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        // Anything more the client sends is ignored; end of stream or an error means it left.
        if (::recv(socket, buffer, sizeof buffer, 0) <= 0) {
            closedByClient = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        --held;
        if (closedByClient) {
            ++heldClosed;
        }
    }
    changed.notify_all();
}

std::size_t ScriptedPool::peakConcurrent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = activity.find(path);
    return found == activity.end() ? 0 : found->second.peak;
}

void ScriptedPool::acceptLoop() {
    while (!stopping) {
        pollfd waiting{listenSocket, POLLIN, 0};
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

void ScriptedPool::serve(int socket) {
    std::string data;
    char buffer[65536];
    for (;;) {
        // One request per pass; with kept-alive connections the next one may follow.
        std::size_t headEnd = data.find("\r\n\r\n");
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
        ScriptedRequest request;
        const std::size_t pathStart = head.find(' ') + 1;
        request.path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
        request.body = Common::JsonValue::fromString(data.substr(headEnd + 4, length));
        request.receivedAt = steadyNow();
        data.erase(0, headEnd + 4 + length);
        if (!answer(socket, request) || connections == Connections::closeAfterReply) {
            return;
        }
    }
}

bool ScriptedPool::answer(int socket, const ScriptedRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
        Activity& path = activity[request.path];
        path.peak = std::max(path.peak, ++path.active);
    }
    changed.notify_all();
    ScriptedReply reply;
    try {
        reply = handler(request);
    } catch (...) {
        reply.status = 500;
        reply.body = "{\"error\":\"test handler failed\"}";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        --activity[request.path].active;
    }
    if (reply.dropConnection) {
        return false;
    }
    if (reply.hold) {
        holdOpen(socket);
        return false;
    }
    const bool close = connections == Connections::closeAfterReply;
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                             reasonPhrase(reply.status) + "\r\nContent-Type: " + reply.contentType +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             (close ? "\r\nConnection: close" : "\r\nConnection: keep-alive") +
                             "\r\n" + reply.extraHeaders + "\r\n" + reply.body;
    return writeAll(socket, text);
}

}  // namespace TestSupport
