#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/test_certificates.h"

struct ssl_ctx_st;
struct ssl_st;

namespace TestSupport {

// The server end of one connection accepted by a LoopbackTcpServer, driven by hand so that a
// test decides which bytes go out, in which write and how fast: plain TCP, or TLS run through
// memory buffers. With TLS the handshake's last flight is held back until the first send or
// read, so that a send right after construction leaves in the same write as the end of the
// handshake (TLS 1.2 at most: the client's handshake ends only on that flight). Not
// thread-safe: it belongs to the connection's thread.
class RawHttpPeer {
  public:
    // `tls` null: plain TCP. Otherwise the TLS handshake runs at once with that certificate and
    // throws std::runtime_error when it fails.
    RawHttpPeer(boost::asio::ip::tcp::socket& socket, const ServerIdentity* tls);
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    // One request, head and Content-Length body; "" once the client has closed (or failed).
    std::string readRequest();
    // Writes `bytes` (with whatever TLS output is held back) in one write; false when the client
    // has gone.
    bool send(const std::string& bytes);
    // Writes the bytes as they travel (TLS records included) in pieces of `pieceBytes`, each
    // after `pause`; false as soon as the client has gone.
    bool sendSlowly(const std::string& bytes, std::size_t pieceBytes,
                    std::chrono::milliseconds pause);
    // Waits until the client's system has acknowledged every byte sent, so that they wait in
    // its receive buffer; false when that takes longer than `timeout`.
    bool waitDelivered(std::chrono::milliseconds timeout);

    // A 200 reply with Content-Length and "Connection: keep-alive".
    static std::string reply(const std::string& body);

  private:
    // Moves the TLS output produced so far (encrypted) out of the memory buffer into `wire`.
    void takeTlsOutput();
    bool write(const std::string& bytes);
    // Reads some bytes off the socket into the TLS input or `received`; false at end of stream.
    bool receiveSome();

    boost::asio::ip::tcp::socket& socket;
    ssl_ctx_st* context = nullptr;
    ssl_st* session = nullptr;
    std::string received;  // plain bytes not yet taken as a request
    // Encrypted bytes on their way out; reused, so that streaming a large body allocates once.
    std::string wire;
};

}  // namespace TestSupport
