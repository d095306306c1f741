/*
 * Implements a blocking HTTP/1.1 client for tests over a raw TCP connection to 127.0.0.1. The
 * constructor connects and send writes every byte given. readReply parses one reply out of the
 * member buffer pending: it first reads up to the blank line that ends the head, then reads
 * Content-Length more bytes, and leaves any further bytes in pending for the next call. fetch runs
 * one connect, send and read cycle with a request from requestText, and freeLoopbackPort asks the
 * kernel for an unused port.
 */
#include "tests/monitoring/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace MonitoringTest {

namespace {

// Bounds each single wait for more bytes, not the whole reply, so a slowly trickling reply can
// take longer than this in total.
constexpr int kReadTimeoutMs = 30000;

// Port 0 lets bind choose a free port, which freeLoopbackPort relies on; address and port are both
// put in network byte order.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Header names are stored lower case so that lookups such as "content-length" match any spelling
// the server sends; the cast to unsigned char keeps bytes above 127 away from negative values,
// which std::tolower must not receive.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Strips leading spaces and tabs and trailing spaces, tabs and CR; an all-blank value returns
// empty before last is used, e.g. "  12 \r" gives "12".
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

// A throwing constructor gets no destructor call, so a failed connect closes the socket itself
// before throwing.
HttpProbe::HttpProbe(std::uint16_t port) {
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        throw std::runtime_error("socket failed");
    }
    const sockaddr_in address = loopback(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

HttpProbe::~HttpProbe() {
    ::close(socket);
}

// Loops because send may write fewer bytes than asked; EINTR retries, while an error or a zero
// write throws. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
// that would end the test process.
void HttpProbe::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote =
            ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            throw std::runtime_error("send failed");
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// Reads append to the member pending, so bytes left from an earlier reply on this connection are
// parsed first.
std::optional<ProbeReply> HttpProbe::readReply(bool headRequest) {
    // Reads until `enough` holds or the connection ends; false on end or time-out.
    auto readUntil = [&](auto enough) {
        while (!enough()) {
            pollfd ready{socket, POLLIN, 0};
            // A time-out (0) and a poll error (-1) both end the read, and the caller then returns
            // nullopt rather than throwing.
            if (::poll(&ready, 1, kReadTimeoutMs) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    if (!readUntil([&] { return pending.find("\r\n\r\n") != std::string::npos; })) {
        return std::nullopt;
    }
    // headEnd points just past the blank line, e.g. pending "HTTP/1.1 200 OK\r\n\r\nhi" gives
    // headEnd 19 and a head that keeps both CRLF pairs.
    const std::size_t headEnd = pending.find("\r\n\r\n") + 4;
    const std::string head = pending.substr(0, headEnd);
    ProbeReply reply;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // A prefix test; any other protocol or version throws rather than returning nullopt.
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) {
        throw std::runtime_error("not an HTTP/1.1 reply: " + statusLine);
    }
    reply.status = std::stoi(statusLine.substr(9, 3));
    // lineEnd is the CRLF that ends the previous line and headEnd - 2 is the last CRLF, so the
    // loop stops before the empty line; with no headers, 17 < 17 in the example above is false and
    // nothing runs.
    while (lineEnd + 2 < headEnd - 2) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped, and a repeated name keeps only its last value.
        if (colon != std::string::npos) {
            reply.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
        }
        lineEnd = next;
    }
    std::size_t length = 0;
    // A HEAD reply has a Content-Length but no body, so length stays 0; a reply without the header
    // is taken to have an empty body.
    if (!headRequest && reply.headers.count("content-length") != 0) {
        length = std::stoul(reply.headers["content-length"]);
    }
    if (!readUntil([&] { return pending.size() >= headEnd + length; })) {
        return std::nullopt;
    }
    reply.body = pending.substr(headEnd, length);
    // Removes exactly one reply, so the bytes of a following reply stay for leftover() or the next
    // readReply.
    pending.erase(0, headEnd + length);
    return reply;
}

// Readable with end of stream or a recv error counts as closed; data that arrives instead gives
// false and is discarded, not added to pending.
bool HttpProbe::closedByServer(int timeoutMs) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) {
        return false;
    }
    char buffer[256];
    return ::recv(socket, buffer, sizeof buffer, 0) <= 0;
}

std::string requestText(const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

ProbeReply fetch(std::uint16_t port, const std::string& target, const std::string& method) {
    HttpProbe probe(port);
    probe.send(requestText(method, target));
    std::optional<ProbeReply> reply = probe.readReply(method == "HEAD");
    if (!reply) {
        throw std::runtime_error("no complete reply to " + method + " " + target);
    }
    return *reply;
}

// The kernel picks the port on bind and getsockname reads it back; the socket is closed before
// returning, so the port is known to be free only at that moment.
std::uint16_t freeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // Short-circuiting means bind and getsockname run only on a valid socket, and one cleanup
    // covers whichever step failed.
    if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (probe >= 0) {
            ::close(probe);
        }
        throw std::runtime_error("no free port");
    }
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace MonitoringTest
