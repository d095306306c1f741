/*
 * Tests TcpConnection over loopback against a LoopbackTcpServer whose handler runs on each
 * accepted socket. The tests cover a write and read round trip, a zero-byte write as the end of
 * sending, a reset by the peer read as end of stream, an interrupt ending a blocked read, and the
 * prefixes of the error messages.
 */
#include "system/tcp_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "system/interrupted_exception.h"
#include "system/spawn_group.h"
#include "system/tcp_connector.h"
#include "system/timer.h"
#include "tests/support/loopback_tcp_server.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using System::Dispatcher;
using System::Ipv4Address;
using System::TcpConnection;
using System::TcpConnector;
using TestSupport::LoopbackTcpServer;

const Ipv4Address kLoopback(0x7f000001);

std::string readAll(TcpConnection& connection) {
    std::string data;
    char buffer[1000];
    // A read returning 0 means end of stream, so the loop ends only when the peer has finished
    // sending.
    while (std::size_t count = connection.read(buffer, sizeof(buffer))) {
        data.append(buffer, count);
    }
    return data;
}

TEST(TcpConnectionTest, WritesReadsAndShutsDownSending) {
    std::string received;
    LoopbackTcpServer server([&received](tcp::socket& socket) {
        // readToEnd returns only because the zero-byte write below shuts down our sending side.
        received = LoopbackTcpServer::readToEnd(socket);  // ends at our shutdown
        boost::asio::write(socket, boost::asio::buffer("got " + received));
    });
    Dispatcher dispatcher;
    TcpConnection connection = TcpConnector(dispatcher).connect(kLoopback, server.port());
    const std::string message(100000, 'm');
    EXPECT_EQ(connection.write(message.data(), message.size()), message.size());
    // A zero-byte write shuts down sending and reports 0 bytes.
    EXPECT_EQ(connection.write(nullptr, 0), 0u);
    EXPECT_EQ(readAll(connection), "got " + message);
    EXPECT_EQ(connection.read(nullptr, 0), 0u);  // still end of stream
    EXPECT_EQ(received, message);
}

TEST(TcpConnectionTest, AResetByThePeerReadsAsEndOfStream) {
    LoopbackTcpServer server([](tcp::socket& socket) {
        char byte;
        // Reading one byte first makes sure the client's write has arrived before the reset is
        // sent.
        boost::asio::read(socket, boost::asio::buffer(&byte, 1));
        socket.set_option(boost::asio::socket_base::linger(true, 0));  // close sends a reset
        socket.close();
    });
    Dispatcher dispatcher;
    TcpConnection connection = TcpConnector(dispatcher).connect(kLoopback, server.port());
    connection.write("x", 1);
    char buffer[16];
    // The reset surfaces as 0, not as an exception.
    EXPECT_EQ(connection.read(buffer, sizeof(buffer)), 0u);
}

TEST(TcpConnectionTest, InterruptingAReadingContextEndsItsRead) {
    LoopbackTcpServer server([](tcp::socket& socket) { LoopbackTcpServer::readToEnd(socket); });
    Dispatcher dispatcher;
    TcpConnection connection = TcpConnector(dispatcher).connect(kLoopback, server.port());
    bool interrupted = false;
    System::SpawnGroup group(dispatcher);
    group.spawn([&] {
        char buffer[16];
        try {
            connection.read(buffer, sizeof(buffer));
        } catch (const System::InterruptedException&) {
            interrupted = true;
        }
    });
    // The 20 ms sleep hands control to the spawned context, which blocks in read.
    System::Timer(dispatcher).sleep(20ms);  // the reader is now waiting for data
    group.interrupt();
    group.wait();
    EXPECT_TRUE(interrupted);
    // The interrupt procedure closed the socket: the connection is no longer usable.
    EXPECT_THROW(connection.write("x", 1), std::runtime_error);
}

TEST(TcpConnectionTest, FailuresCarryTheirMessages) {
    Dispatcher dispatcher;
    TcpConnection empty;
    char buffer[4];
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string prefix;
    };
    uint16_t closedPort = 0;
    {
        // The server is destroyed at the end of this block, so its port has no listener and a
        // connect to it is refused.
        LoopbackTcpServer server([](tcp::socket&) {});
        closedPort = server.port();
    }
    TcpConnection closing;
    {
        LoopbackTcpServer server([](tcp::socket& socket) { LoopbackTcpServer::readToEnd(socket); });
        closing = TcpConnector(dispatcher).connect(kLoopback, server.port());
        // closing has had a socket and been closed, unlike empty, which is default-constructed and
        // never had one.
        closing.close();
    }
    const Case cases[] = {
        {"read without socket", [&] { empty.read(buffer, 4); }, "Socket not initialized"},
        {"write without socket", [&] { empty.write(buffer, 4); }, "Socket not initialized"},
        {"refused", [&] { TcpConnector(dispatcher).connect(kLoopback, closedPort); },
         "Connect failed: Connection refused"},
        {"shutdown of closed", [&] { closing.write(nullptr, 0); },
         "TcpConnection::write shutdown failed: Bad file descriptor"},
        {"write on closed", [&] { closing.write(buffer, 4); }, "TcpConnection::write failed: "},
        {"read on closed", [&] { closing.read(buffer, 4); }, "TcpConnection::read failed: "},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& error) {
            // Only the start of each message is compared; the "write on closed" and "read on
            // closed" cases fix just the prefix before the system's error text.
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u)
                << c.name << ": " << error.what();
        }
    }
}

}  // namespace
