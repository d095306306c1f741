#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <streambuf>
#include <string>

#include "system/dispatcher.h"
#include "system/tcp_connection.h"

namespace System {

// A standard stream buffer over a TLS session on a TCP connection (client or server role),
// with server name indication and peer host-name or IP-address verification. Failures throw
// std::runtime_error, which a standard stream turns into a bad state. After the handshake,
// in_avail() counts the application data that can be read without waiting.
// Not thread-safe: used only by the dispatcher's thread. The connection is not owned.
class SslTcpStreambuf : public std::streambuf {
  public:
    // How long destruction waits for the peer's close notification before it gives up.
    static constexpr std::chrono::milliseconds kShutdownWait{2000};

    SslTcpStreambuf(Dispatcher& dispatcher, TcpConnection& connection,
                    boost::asio::ssl::context& context, bool server, const std::string& hostName,
                    bool verifyHostName);
    ~SslTcpStreambuf() override;
    SslTcpStreambuf(const SslTcpStreambuf&) = delete;
    SslTcpStreambuf& operator=(const SslTcpStreambuf&) = delete;

    // Runs the TLS handshake once; later calls do nothing.
    void handshake();
    // The session is being dropped out of step, with the peer perhaps still sending: destruction
    // then sends the close notification without waiting for the peer's.
    void skipShutdownWait() { waitForPeerClose = false; }

  protected:
    int sync() override;
    std::streamsize showmanyc() override;
    int_type underflow() override;
    int_type overflow(int_type c) override;

  private:
    void shutdown();

    Dispatcher& dispatcher;
    TcpConnection& connection;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream;
    bool server;
    bool handshakeDone = false;
    bool waitForPeerClose = true;
    std::array<char, 65536> readBuffer;
    std::array<char, 16384> writeBuffer;
};

}  // namespace System
