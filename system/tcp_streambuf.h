#pragma once

#include <array>
#include <streambuf>

#include "system/tcp_connection.h"

namespace System {

// A standard stream buffer over a plain TCP connection. Errors never escape as exceptions:
// a failed read is end-of-file, a failed write makes sync return -1. in_avail() counts the bytes
// buffered here and those already waiting on the socket, without waiting for more.
// Not thread-safe: used only by the dispatcher's thread. The connection is not owned.
class TcpStreambuf : public std::streambuf {
  public:
    explicit TcpStreambuf(TcpConnection& connection);
    ~TcpStreambuf() override;
    TcpStreambuf(const TcpStreambuf&) = delete;
    TcpStreambuf& operator=(const TcpStreambuf&) = delete;

  protected:
    int sync() override;
    std::streamsize showmanyc() override;
    int_type underflow() override;
    int_type overflow(int_type c) override;

  private:
    bool writePending();

    TcpConnection& connection;
    std::array<char, 4096> readBuffer;
    std::array<char, 1024> writeBuffer;
};

}  // namespace System
