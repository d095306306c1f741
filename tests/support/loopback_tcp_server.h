#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace TestSupport {

// A raw TCP server on 127.0.0.1 and an ephemeral port, for tests of the byte streams. Each
// accepted connection is handed, as a blocking socket, to `onConnection` on a thread of its
// own; the function must return once its client has gone (for instance at end of stream).
// port() and acceptedConnections() are thread-safe.
class LoopbackTcpServer {
  public:
    using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket&)>;

    explicit LoopbackTcpServer(ConnectionHandler onConnection);
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    uint16_t port() const { return listeningPort; }
    std::size_t acceptedConnections() const { return accepted; }

    // Reads until the peer closes (or the connection fails); returns everything read.
    static std::string readToEnd(boost::asio::ip::tcp::socket& socket);

  private:
    void acceptLoop();

    ConnectionHandler onConnection;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    uint16_t listeningPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::mutex mutex;
    std::list<std::thread> sessions;
    std::thread acceptThread;
};

}  // namespace TestSupport
