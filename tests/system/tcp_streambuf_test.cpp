/*
 * Tests TcpStreambuf over a loopback TcpConnection: lines written through an iostream reach the
 * server, and the reply is read back line by line up to end of stream. The other tests check that
 * a write failing inside sync makes pubsync return -1 and sets the stream's badbit, and that
 * in_avail reports the bytes waiting on the socket without taking them.
 */
#include "system/tcp_streambuf.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <istream>
#include <ostream>
#include <string>

#include "system/tcp_connector.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/wait_until.h"

namespace {

using boost::asio::ip::tcp;
using System::Dispatcher;
using System::TcpConnection;
using System::TcpConnector;
using System::TcpStreambuf;
using TestSupport::LoopbackTcpServer;

TEST(TcpStreambufTest, StreamsLinesBothWaysAndSeesThePeerClose) {
    std::string received;
    LoopbackTcpServer server([&received](tcp::socket& socket) {
        received = LoopbackTcpServer::readToEnd(socket);
        boost::asio::write(
            socket, boost::asio::buffer("first line\n" + std::string(10000, 'z') + "\nlast"));
    });
    Dispatcher dispatcher;
    TcpConnection connection =
        TcpConnector(dispatcher).connect(System::Ipv4Address(0x7f000001), server.port());
    {
        TcpStreambuf buffer(connection);
        std::iostream stream(&buffer);
        const std::string payload(5000, 'p');  // several times the 1024-byte put area
        stream << "hello " << payload << '\n';
        stream.flush();
        ASSERT_TRUE(stream.good());
        // Shutting down sending ends the server's readToEnd, and only then does it send its reply.
        connection.write(nullptr, 0);

        std::string line;
        ASSERT_TRUE(std::getline(stream, line));
        EXPECT_EQ(line, "first line");
        ASSERT_TRUE(std::getline(stream, line));
        EXPECT_EQ(line, std::string(10000, 'z'));
        // The last line has no newline, so getline stops at end of stream and sets eof.
        ASSERT_TRUE(std::getline(stream, line));  // ends at end of stream
        EXPECT_EQ(line, "last");
        EXPECT_TRUE(stream.eof());
        EXPECT_EQ(received, "hello " + payload + "\n");
    }
}

TEST(TcpStreambufTest, AFailedWriteMakesSyncFail) {
    LoopbackTcpServer server([](tcp::socket& socket) { LoopbackTcpServer::readToEnd(socket); });
    Dispatcher dispatcher;
    TcpConnection connection =
        TcpConnector(dispatcher).connect(System::Ipv4Address(0x7f000001), server.port());
    TcpStreambuf buffer(connection);
    std::ostream stream(&buffer);
    // The text stays in the put area until sync, so the close below comes before any write.
    stream << "pending";
    connection.close();
    // sync's write on the closed connection fails, and pubsync reports -1.
    EXPECT_EQ(buffer.pubsync(), -1);
    stream.flush();
    EXPECT_TRUE(stream.bad());
}

TEST(TcpStreambufTest, InAvailCountsWhatWaitsOnTheSocketWithoutTakingIt) {
    LoopbackTcpServer server([](tcp::socket& socket) {
        boost::asio::write(socket, boost::asio::buffer(std::string("early")));
        LoopbackTcpServer::readToEnd(socket);
    });
    Dispatcher dispatcher;
    TcpConnection connection =
        TcpConnector(dispatcher).connect(System::Ipv4Address(0x7f000001), server.port());
    TcpStreambuf buffer(connection);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connection.available() == 5; }, 5000));
    // in_avail reports the 5 bytes waiting on the socket; the read below still receives all of
    // them.
    EXPECT_EQ(buffer.in_avail(), 5);
    std::istream stream(&buffer);
    std::string word(5, ' ');
    stream.read(word.data(), 5);
    EXPECT_EQ(word, "early");
    EXPECT_EQ(buffer.in_avail(), 0);
    // Shuts down sending so that the server's readToEnd returns and its handler ends.
    connection.write(nullptr, 0);
}

}  // namespace
