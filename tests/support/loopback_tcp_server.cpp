/*
 * Runs a raw TCP listener on a loopback ephemeral port and hands each accepted connection to the
 * handler on its own thread. The constructor binds and starts the accept thread; that thread
 * creates one socket per connection and stores one session thread per connection in `sessions`.
 * The destructor sets `stopping`, wakes the blocking accept with a connection of its own, then
 * joins the accept thread and every session. A handler that never returns therefore keeps the
 * destructor waiting.
 */
#include "tests/support/loopback_tcp_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

namespace TestSupport {

using boost::asio::ip::tcp;

LoopbackTcpServer::LoopbackTcpServer(ConnectionHandler onConnection)
    : onConnection(std::move(onConnection)) {
    // Port 0 lets the system pick a free port; the port actually chosen is read back after
    // binding.
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    listeningPort = acceptor.local_endpoint().port();
    // The thread starts last, once the acceptor is listening and the port is recorded.
    acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackTcpServer::~LoopbackTcpServer() {
    // Set before the wake connection so that the loop returns instead of serving that connection.
    stopping = true;
    // Wake the blocking accept with one last connection of our own.
    try {
        boost::asio::io_context wakeIo;
        tcp::socket wake(wakeIo);
        wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), listeningPort));
    } catch (const std::exception&) {
    }
    // Joining the accept thread first means no session can be added while the list is being
    // joined.
    acceptThread.join();
    std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& session : sessions) {
        session.join();
    }
}

void LoopbackTcpServer::acceptLoop() {
    for (;;) {
        // Shared ownership lets the session lambda keep the socket alive after this iteration
        // ends.
        auto socket = std::make_shared<tcp::socket>(io);
        boost::system::error_code error;
        acceptor.accept(*socket, error);
        // Checked after accept returns, so the destructor's wake connection is never passed to
        // onConnection.
        if (stopping || error) {
            return;
        }
        ++accepted;
        std::lock_guard<std::mutex> lock(mutex);
        sessions.emplace_back([this, socket] { onConnection(*socket); });
    }
}

// Every error, end of stream included, ends the loop; bytes read before it are still returned.
std::string LoopbackTcpServer::readToEnd(tcp::socket& socket) {
    std::string data;
    char buffer[4096];
    for (;;) {
        boost::system::error_code error;
        const std::size_t count = socket.read_some(boost::asio::buffer(buffer), error);
        if (error) {
            return data;
        }
        data.append(buffer, count);
    }
}

}  // namespace TestSupport
