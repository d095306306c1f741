/*
 * Drives the server end of one accepted TCP connection by hand, either as plain TCP or through an
 * OpenSSL session whose input and output are memory BIOs rather than the socket. Bytes from the
 * socket go through receiveSome, into `received` when plain or into the session's read BIO when
 * TLS; readRequest decrypts them with SSL_read into `received` and cuts one request at a time from
 * it by its Content-Length. On the way out, send and sendSlowly encrypt with SSL_write,
 * takeTlsOutput drains the write BIO into `wire`, and write puts those bytes on the socket.
 * Nothing reaches the socket until takeTlsOutput and write run, so the caller controls which bytes
 * leave in which write.
 */
#include "tests/support/raw_http_peer.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

// The Content-Length of a request head (lower-cased), 0 when it has none.
std::size_t declaredLength(std::string head) {
    // Lower-casing the whole head lets one search find Content-Length in any letter case; the head
    // is taken by value, so the caller's buffer is not changed.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = head.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", and the leading \r\n means the name must start a
    // header line; std::stoul skips the space after the colon and stops at the next \r, so
    // "...\r\ncontent-length: 42\r\n" gives 42.
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

[[noreturn]] void tlsFailure(const char* what) {
    char text[256] = "";
    // ERR_get_error takes the oldest error queued on this thread, so the exception names the
    // OpenSSL step that failed.
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    throw std::runtime_error(std::string("test TLS peer: ") + what + ": " + text);
}

}  // namespace

RawHttpPeer::RawHttpPeer(boost::asio::ip::tcp::socket& socket, const ServerIdentity* tls)
    : socket(socket) {
    if (tls == nullptr) {
        return;
    }
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The constructor throws here, so the destructor will not run and what was allocated so
        // far is freed by hand; the two later failure paths do the same.
        SSL_CTX_free(context);
        tlsFailure("context");
    }
    session = SSL_new(context);
    // With memory BIOs the handshake and records only collect in buffers, and this class alone
    // decides when they reach the socket.
    SSL_set_bio(session, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(session);
    for (;;) {
        const int result = SSL_do_handshake(session);
        if (result == 1) {
            return;  // the last flight stays in the output buffer
        }
        if (SSL_get_error(session, result) != SSL_ERROR_WANT_READ) {
            SSL_free(session);
            SSL_CTX_free(context);
            tlsFailure("handshake");
        }
        // On WANT_READ the flight produced so far is sent and the client's next one is read into
        // the read BIO before the handshake is retried.
        takeTlsOutput();
        if (!write(wire) || !receiveSome()) {
            SSL_free(session);
            SSL_CTX_free(context);
            throw std::runtime_error("test TLS peer: the client left during the handshake");
        }
    }
}

RawHttpPeer::~RawHttpPeer() {
    // Both pointers stay null on a plain connection; OpenSSL's free functions do nothing on null.
    SSL_free(session);
    SSL_CTX_free(context);
}

std::string RawHttpPeer::reply(const std::string& body) {
    // For example, body "ok" gives "Content-Length: 2", the blank line, then "ok".
    return "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void RawHttpPeer::takeTlsOutput() {
    // Cleared first so `wire` holds only this call's output; BIO_read returns 0 or less once the
    // memory buffer is empty, which ends the loop.
    wire.clear();
    char buffer[16384];
    BIO* out = SSL_get_wbio(session);
    for (int got = 0; (got = BIO_read(out, buffer, sizeof(buffer))) > 0;) {
        wire.append(buffer, static_cast<std::size_t>(got));
    }
}

bool RawHttpPeer::write(const std::string& bytes) {
    // An empty `wire`, meaning no TLS output is pending, counts as success without touching the
    // socket.
    if (bytes.empty()) {
        return true;
    }
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(bytes), error);
    return !error;
}

bool RawHttpPeer::receiveSome() {
    char buffer[16384];
    boost::system::error_code error;
    const std::size_t count = socket.read_some(boost::asio::buffer(buffer), error);
    if (error || count == 0) {
        return false;
    }
    if (session == nullptr) {
        received.append(buffer, count);
    } else {
        // With TLS the raw bytes are ciphertext: they reach `received` only through SSL_read in
        // readRequest.
        BIO_write(SSL_get_rbio(session), buffer, static_cast<int>(count));
    }
    return true;
}

std::string RawHttpPeer::readRequest() {
    if (session != nullptr) {
        // The handshake's last flight, or anything else still in the write BIO, is flushed before
        // waiting, since the client may need it before it sends a request.
        takeTlsOutput();
        if (!write(wire)) {
            return "";
        }
    }
    for (;;) {
        // A complete request already in `received` is returned before reading more, so requests
        // that arrived in one read come out one per call.
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // Example: headEnd 36 with Content-Length: 5 needs 36 + 4 + 5 = 45 bytes; with fewer,
            // the loop reads on, and bytes past 45 stay for the next call.
            const std::size_t total = headEnd + 4 + declaredLength(received.substr(0, headEnd + 2));
            if (received.size() >= total) {
                std::string request = received.substr(0, total);
                received.erase(0, total);
                return request;
            }
        }
        if (session != nullptr) {
            char buffer[16384];
            // SSL_read first uses records already in the read BIO; only when it wants more input
            // does the loop fall through to the socket.
            const int got = SSL_read(session, buffer, sizeof(buffer));
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (SSL_get_error(session, got) != SSL_ERROR_WANT_READ) {
                return "";  // the client's close notification, or a broken session
            }
        }
        if (!receiveSome()) {
            return "";
        }
    }
}

bool RawHttpPeer::send(const std::string& bytes) {
    if (session == nullptr) {
        return write(bytes);
    }
    // Empty input skips SSL_write but still flushes held-back output, so send("") sends only what
    // the handshake left.
    if (!bytes.empty() && SSL_write(session, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        return false;
    }
    takeTlsOutput();
    return write(wire);
}

bool RawHttpPeer::sendSlowly(const std::string& bytes, std::size_t pieceBytes,
                             std::chrono::milliseconds pause) {
    if (session == nullptr) {
        // The plain bytes are copied into `wire` so both modes slice the same buffer below.
        wire = bytes;
    } else {
        // The whole message is encrypted at once, so the pieces below cut across TLS records and
        // the client receives partial records.
        if (SSL_write(session, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
            return false;
        }
        takeTlsOutput();
    }
    // A pause comes before every piece, the first included: 10 bytes in pieces of 4 go out as
    // writes of 4, 4 and 2 after three pauses.
    for (std::size_t at = 0; at < wire.size(); at += pieceBytes) {
        std::this_thread::sleep_for(pause);
        if (!write(wire.substr(at, pieceBytes))) {
            return false;
        }
    }
    return true;
}

bool RawHttpPeer::waitDelivered(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int unacknowledged = 0;
        // SIOCOUTQ reports the bytes still in this socket's send queue, whether unsent or
        // unacknowledged; it is polled every 2 ms until it reaches 0 or the deadline passes.
        if (ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) {
            return false;
        }
        if (unacknowledged == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace TestSupport
