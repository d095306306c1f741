#pragma once

// A text stream that the code under test may write from its threads while the test reads what
// has been written so far: every write and every read of the text takes one mutex (a plain
// std::ostringstream read during a write is a data race). Safe for concurrent use.

#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace TestSupport {

namespace detail {

// No put area: every character reaches overflow or xsputn, under the mutex.
class LockedTextBuffer : public std::streambuf {
  public:
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize count) override {
        std::lock_guard<std::mutex> lock(mutex);
        written.append(s, static_cast<std::size_t>(count));
        return count;
    }

  private:
    mutable std::mutex mutex;
    std::string written;
};

// Holds the buffer so that it is built before the stream that writes into it.
struct LockedTextHolder {
    LockedTextBuffer buffer;
};

}  // namespace detail

class LockedLog : private detail::LockedTextHolder, public std::ostream {
  public:
    LockedLog() : std::ostream(&buffer) {}
    std::string str() const { return buffer.text(); }
};

// Captures what the code under test writes to `stream` (std::cout, std::cerr) while it lives,
// through a LockedLog, so that the test may read it while the code's threads still write.
class CapturedStream {
  public:
    explicit CapturedStream(std::ostream& stream)
        : stream(stream), saved(stream.rdbuf(text.rdbuf())) {}
    ~CapturedStream() { stream.rdbuf(saved); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::string str() const { return text.str(); }

  private:
    std::ostream& stream;
    LockedLog text;
    std::streambuf* saved;
};

}  // namespace TestSupport
