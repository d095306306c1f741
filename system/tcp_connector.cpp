/*
 * Opens an IPv4 socket and connects it asynchronously while the calling context waits. On success,
 * it hands the shared socket to a new TcpConnection; a failure to open or to connect throws
 * std::runtime_error.
 */
#include "system/tcp_connector.h"

#include <stdexcept>

#include "system/operation_wait.h"

namespace System {

TcpConnection TcpConnector::connect(const Ipv4Address& address, uint16_t port) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(dispatcher.getIoContext());
    boost::system::error_code error;
    socket->open(boost::asio::ip::tcp::v4(), error);
    if (error) {
        throw std::runtime_error("Connect failed: " + error.message());
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4(address.getValue()),
                                                  port);
    const OperationResult result = waitForOperation(
        dispatcher,
        [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
        },
        [&](auto handler) { socket->async_connect(endpoint, handler); });
    if (result.error) {
        throw std::runtime_error("Connect failed: " + result.error.message());
    }
    return TcpConnection(dispatcher, std::move(socket));
}

}  // namespace System
