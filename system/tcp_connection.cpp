/*
 * Wraps a shared socket pointer with reads and writes that suspend the calling context through
 * waitForOperation until Boost.Asio completes them. Each wait gets a closer that shuts the socket
 * down and closes it if the context is interrupted. Read and write also throw InterruptedException
 * up front when dispatcher->takeInterrupted() reports an interrupt. A moved-from connection has no
 * socket, and the members that use the socket check for that first.
 */
#include "system/tcp_connection.h"

#include <boost/asio/write.hpp>
#include <stdexcept>

#include "system/interrupted_exception.h"
#include "system/operation_wait.h"
#include "system/tcp_traffic.h"

namespace System {

namespace {

void shutDownAndClose(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // Both errors are ignored so that close still runs when shutdown fails, for example on a
    // socket already closed.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

TcpConnection::TcpConnection(Dispatcher& dispatcher,
                             std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : dispatcher(&dispatcher), socket(std::move(socket)) {}

// The source is left with a null socket, so its hasSocket() is false and its read and write throw.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : dispatcher(other.dispatcher), socket(std::move(other.socket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        dispatcher = other.dispatcher;
        // The previous socket's reference is dropped; the socket itself lives on while a closer
        // still shares it.
        socket = std::move(other.socket);
    }
    return *this;
}

TcpConnection::~TcpConnection() = default;

boost::asio::ip::tcp::socket& TcpConnection::getSocket() {
    if (!socket) {
        throw std::runtime_error("Socket not initialized");
    }
    return *socket;
}

std::function<void()> TcpConnection::makeCloser() const {
    // Holds its own reference: the interrupt may come after the connection was moved.
    return [socket = socket] { shutDownAndClose(*socket); };
}

void TcpConnection::close() {
    if (socket) {
        shutDownAndClose(*socket);
    }
}

std::size_t TcpConnection::available() const {
    if (!socket || !socket->is_open()) {
        return 0;
    }
    boost::system::error_code error;
    const std::size_t count = socket->available(error);
    // Any error is reported as 0 rather than thrown, matching the no-socket case.
    return error ? 0 : count;
}

uint64_t TcpConnection::trafficBytes() const {
    if (!socket || !socket->is_open()) {
        return 0;
    }
    return tcpTrafficBytes(socket->native_handle());
}

uint64_t TcpConnection::receivedBytes() const {
    if (!socket || !socket->is_open()) {
        return 0;
    }
    return tcpReceivedBytes(socket->native_handle());
}

std::size_t TcpConnection::read(void* data, std::size_t size) {
    if (!socket) {
        throw std::runtime_error("Socket not initialized");
    }
    if (dispatcher->takeInterrupted()) {
        throw InterruptedException();
    }
    const OperationResult result = waitForOperation(*dispatcher, makeCloser(), [&](auto handler) {
        socket->async_read_some(boost::asio::buffer(data, size), handler);
    });
    if (result.error) {
        // End of stream and a peer reset both map to 0, so callers treat a reset like an orderly
        // close.
        if (result.error == boost::asio::error::eof ||
            result.error == boost::asio::error::connection_reset) {
            return 0;
        }
        throw std::runtime_error("TcpConnection::read failed: " + result.error.message());
    }
    return result.bytes;
}

std::size_t TcpConnection::write(const void* data, std::size_t size) {
    if (!socket) {
        throw std::runtime_error("Socket not initialized");
    }
    if (dispatcher->takeInterrupted()) {
        throw InterruptedException();
    }
    // A zero-length write is a half-close, not a no-op: only the sending direction is shut, so the
    // peer's data can still be read.
    if (size == 0) {
        boost::system::error_code error;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
        if (error) {
            throw std::runtime_error("TcpConnection::write shutdown failed: " + error.message());
        }
        return 0;
    }
    const OperationResult result = waitForOperation(*dispatcher, makeCloser(), [&](auto handler) {
        // async_write keeps going until all size bytes are sent or an error occurs, so an
        // error-free completion is expected to carry the full size; the check below throws
        // otherwise.
        boost::asio::async_write(*socket, boost::asio::buffer(data, size), handler);
    });
    if (result.error) {
        throw std::runtime_error("TcpConnection::write failed: " + result.error.message());
    }
    if (result.bytes != size) {
        throw std::runtime_error("TcpConnection::write failed: transferred != size");
    }
    return size;
}

}  // namespace System
