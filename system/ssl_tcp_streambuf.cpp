#include "system/ssl_tcp_streambuf.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "system/operation_wait.h"
#include "system/run_with_timeout.h"

namespace System {

SslTcpStreambuf::SslTcpStreambuf(Dispatcher& dispatcher, TcpConnection& connection,
                                 boost::asio::ssl::context& context, bool server,
                                 const std::string& hostName, bool verifyHostName)
    : dispatcher(dispatcher),
      connection(connection),
      stream(connection.getSocket(), context),
      server(server) {
    SSL* ssl = stream.native_handle();
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    if (!server && !hostName.empty()) {
        if (SSL_set_tlsext_host_name(ssl, hostName.c_str()) != 1) {
            throw std::runtime_error("Failed to set TLS SNI hostname");
        }
        if (verifyHostName) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            boost::system::error_code notAnAddress;
            boost::asio::ip::make_address(hostName, notAnAddress);
            int configured = 0;
            if (!notAnAddress) {
                configured = X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str());
            } else {
                X509_VERIFY_PARAM_set_hostflags(param, 0);
                configured = X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size());
            }
            if (configured != 1) {
                throw std::runtime_error(
                    "Failed to configure TLS certificate hostname verification");
            }
        }
    }
    setg(readBuffer.data(), readBuffer.data(), readBuffer.data());
    setp(writeBuffer.data(), writeBuffer.data() + writeBuffer.size());
}

SslTcpStreambuf::~SslTcpStreambuf() {
    try {
        sync();
    } catch (...) {
    }
    try {
        shutdown();
    } catch (...) {
    }
}

void SslTcpStreambuf::shutdown() {
    if (!handshakeDone || !connection.getSocket().is_open()) {
        return;
    }
    if (!waitForPeerClose) {
        // Taken as already received, the peer's notification is not waited for: the shutdown
        // ends once ours is written.
        SSL* ssl = stream.native_handle();
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    }
    // Sends the close notification, then waits for the peer's answer or end of stream; a peer
    // that stays connected and silent is cut off after kShutdownWait.
    runWithTimeout(
        dispatcher, kShutdownWait, [this] { connection.close(); },
        [this] {
            waitForOperation(
                dispatcher, [this] { connection.close(); },
                [this](auto handler) { stream.async_shutdown(handler); });
        });
}

void SslTcpStreambuf::handshake() {
    if (handshakeDone) {
        return;
    }
    const auto role =
        server ? boost::asio::ssl::stream_base::server : boost::asio::ssl::stream_base::client;
    // An interruption closes the socket, like one during a read or write.
    const OperationResult result = waitForOperation(
        dispatcher, [this] { connection.close(); },
        [this, role](auto handler) { stream.async_handshake(role, handler); });
    if (result.error) {
        throw std::runtime_error("SSL handshake failed: " + result.error.message());
    }
    handshakeDone = true;
}

std::streamsize SslTcpStreambuf::showmanyc() {
    if (!handshakeDone || !connection.hasSocket() || !connection.getSocket().is_open()) {
        return 0;
    }
    // Application data may wait whole or in part in the TLS engine or on the socket. A read that
    // must not wait tells: on the non-blocking socket it returns what whole records hold, or
    // ends with would_block when none is complete (or they carry no data, like session
    // tickets); what it took stays in the engine for the next read.
    boost::asio::ip::tcp::socket& socket = connection.getSocket();
    boost::system::error_code error;
    socket.non_blocking(true, error);
    if (error) {
        return 0;
    }
    const std::size_t count =
        stream.read_some(boost::asio::buffer(readBuffer.data(), readBuffer.size()), error);
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
    if (error || count == 0) {
        return 0;
    }
    setg(readBuffer.data(), readBuffer.data(), readBuffer.data() + count);
    return static_cast<std::streamsize>(count);
}

SslTcpStreambuf::int_type SslTcpStreambuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    handshake();
    const OperationResult result = waitForOperation(
        dispatcher, [this] { connection.close(); },
        [this](auto handler) {
            stream.async_read_some(boost::asio::buffer(readBuffer.data(), readBuffer.size()),
                                   handler);
        });
    if (result.error == boost::asio::error::eof) {
        return traits_type::eof();
    }
    if (result.error) {
        throw std::runtime_error("SSL read failed: " + result.error.message());
    }
    if (result.bytes == 0) {
        return traits_type::eof();
    }
    setg(readBuffer.data(), readBuffer.data(), readBuffer.data() + result.bytes);
    return traits_type::to_int_type(*gptr());
}

SslTcpStreambuf::int_type SslTcpStreambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::eof();
    }
    if (pptr() == epptr()) {
        sync();
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int SslTcpStreambuf::sync() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending == 0) {
        return 0;
    }
    handshake();
    const OperationResult result = waitForOperation(
        dispatcher, [this] { connection.close(); },
        [&](auto handler) {
            boost::asio::async_write(stream, boost::asio::buffer(pbase(), pending), handler);
        });
    if (result.error) {
        throw std::runtime_error("SSL write failed: " + result.error.message());
    }
    if (result.bytes != pending) {
        throw std::runtime_error("SSL partial write");
    }
    setp(writeBuffer.data(), writeBuffer.data() + writeBuffer.size());
    return 0;
}

}  // namespace System
