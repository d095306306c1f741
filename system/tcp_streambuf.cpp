/*
 * Buffers reads in a 4096-byte array, refilled by one connection read per underflow, and writes in
 * a 1024-byte array that is sent when it fills or on sync. Exceptions derived from std::exception
 * that the connection throws are caught here and become end-of-file, a -1 from sync, or nothing at
 * all in the destructor.
 */
#include "system/tcp_streambuf.h"

#include <cstring>
#include <exception>

namespace System {

TcpStreambuf::TcpStreambuf(TcpConnection& connection) : connection(connection) {
    setg(readBuffer.data(), readBuffer.data(), readBuffer.data());
    setp(writeBuffer.data(), writeBuffer.data() + writeBuffer.size());
}

TcpStreambuf::~TcpStreambuf() {
    try {
        writePending();
    } catch (const std::exception&) {
    }
}

std::streamsize TcpStreambuf::showmanyc() {
    // in_avail calls this only when readBuffer is exhausted, so the socket's count is the whole
    // answer.
    return static_cast<std::streamsize>(connection.available());
}

TcpStreambuf::int_type TcpStreambuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    std::size_t count = 0;
    try {
        count = connection.read(readBuffer.data(), readBuffer.size());
    } catch (const std::exception&) {
        // Any std::exception from the read becomes end-of-file, so stream users see eof rather
        // than an exception.
        return traits_type::eof();
    }
    if (count == 0) {
        return traits_type::eof();
    }
    setg(readBuffer.data(), readBuffer.data(), readBuffer.data() + count);
    return traits_type::to_int_type(*gptr());
}

TcpStreambuf::int_type TcpStreambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::eof();
    }
    if (pptr() == epptr()) {
        std::size_t written = 0;
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        try {
            written = connection.write(pbase(), pending);
        } catch (const std::exception&) {
            return traits_type::eof();
        }
        // Keeps any unsent tail at the front. write either sends all pending bytes or throws, so
        // with 1024 pending and 1024 written this moves nothing, and pbump(0) leaves an empty
        // buffer before c is stored.
        std::memmove(writeBuffer.data(), writeBuffer.data() + written, pending - written);
        setp(writeBuffer.data(), writeBuffer.data() + writeBuffer.size());
        pbump(static_cast<int>(pending - written));
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int TcpStreambuf::sync() {
    try {
        writePending();
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

bool TcpStreambuf::writePending() {
    std::size_t offset = 0;
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    // Loops only while bytes remain, so write is never called with size 0, which would shut down
    // the sending direction.
    while (offset < pending) {
        offset += connection.write(pbase() + offset, pending - offset);
    }
    setp(writeBuffer.data(), writeBuffer.data() + writeBuffer.size());
    return true;
}

}  // namespace System
