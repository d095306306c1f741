/*
 * Creates a Unix datagram socket bound to a path inside a private temporary directory and reads
 * notification datagrams from it. receive waits with poll for one datagram; receiveMatching calls
 * receive again and again against one deadline and discards messages that do not match. The
 * destructor closes the descriptor.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace TestSupport {

NotifySocket::NotifySocket() : socketPath(directory.file("notify")) {
    descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has to hold the path plus its terminating NUL, so a path as long as the array is
    // refused.
    if (descriptor < 0 || socketPath.size() >= sizeof address.sun_path) {
        throw std::runtime_error("notify socket: cannot make it");
    }
    // The size + 1 also copies the terminating NUL.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        throw std::runtime_error("notify socket: cannot bind " + socketPath);
    }
}

NotifySocket::~NotifySocket() {
    ::close(descriptor);
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
    pollfd ready{descriptor, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both give nothing.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    char buffer[4096];
    // One call reads one datagram; anything beyond 4096 bytes of a longer datagram is discarded.
    const ssize_t size = ::recv(descriptor, buffer, sizeof buffer, 0);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(size));
}

std::optional<std::string> NotifySocket::receiveMatching(const std::string& message,
                                                         std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so dropped messages use up the same timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than one millisecond left counts as 0 and ends the
        // wait.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<std::string> received = receive(left);
        if (!received) {
            return std::nullopt;
        }
        // Prefix mode: "STATUS=" matches "STATUS=starting", while "READY=1" matches only itself.
        const bool prefix = !message.empty() && message.back() == '=';
        if (*received == message || (prefix && received->rfind(message, 0) == 0)) {
            return received;
        }
    }
}

}  // namespace TestSupport
