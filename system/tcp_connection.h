#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "system/dispatcher.h"

namespace System {

// One connected TCP socket with blocking-style read and write on a dispatcher.
// Movable, not copyable; a default-constructed connection has no socket.
// Not thread-safe: used only by the dispatcher's thread.
class TcpConnection {
  public:
    TcpConnection() = default;
    TcpConnection(Dispatcher& dispatcher, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    // Returns the number of bytes read, 0 at end of stream or when the peer reset the connection.
    std::size_t read(void* data, std::size_t size);
    // Writes all bytes and returns size; a size of 0 shuts down the sending direction instead.
    std::size_t write(const void* data, std::size_t size);
    // Shuts the socket down in both directions and closes it; a pending read or write then ends
    // with InterruptedException. Closing a closed connection does nothing.
    void close();
    // Bytes that a read would return at once, without waiting; 0 when none (or at end of
    // stream, or without a socket).
    std::size_t available() const;
    // Bytes the peer acknowledged plus bytes received on this connection, as the kernel counts
    // them: it grows while data moves either way. 0 without a socket or when the kernel cannot
    // tell.
    uint64_t trafficBytes() const;
    // Bytes received on this connection alone, counted the same way.
    uint64_t receivedBytes() const;

    bool hasSocket() const { return socket != nullptr; }
    boost::asio::ip::tcp::socket& getSocket();

  private:
    std::function<void()> makeCloser() const;

    Dispatcher* dispatcher = nullptr;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
};

}  // namespace System
