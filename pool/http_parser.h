#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <stdexcept>

#include "pool/http_response.h"

namespace Tavrin {

// Thrown when a 200 reply announces a body longer than the caller's bound for it; the body is
// left unread, so the connection cannot carry another exchange.
struct SuccessBodyTooLarge : std::runtime_error {
    SuccessBodyTooLarge() : std::runtime_error("HTTP success body over its bound") {}
};

// Reads one HTTP/1.1 response (status line, header block, Content-Length body) from a stream,
// enforcing the size limits below. Interim 1xx replies before it are read and dropped. No
// chunked decoding and no read-to-close: a reply without Content-Length has an empty body and
// is marked as not read whole (HttpResponse::isReadWhole), as is one whose body was cut at the
// error-body bound. Holds only its limits; safe to use from any thread.
class HttpParser {
  public:
    static constexpr std::size_t kMaxLineLength = 8192;
    static constexpr std::size_t kMaxHeaderBytes = 65536;
    static constexpr std::size_t kMaxHeaderLines = 100;  // the closing empty line included
    static constexpr uint64_t kMaxBodyLength = 50000000;
    static constexpr std::size_t kBodyPieceSize = 8192;
    static constexpr int kMaxInterimReplies = 16;
    // How much of a status line an error quotes.
    static constexpr std::size_t kQuotedLineLength = 40;

    // A 200 reply whose Content-Length is over this bound is refused before its body is read
    // (SuccessBodyTooLarge); other statuses keep the general limit.
    void setMaxSuccessBodyLength(uint64_t value) { maxSuccessBodyLength = value; }
    // Of a reply other than 200 at most this many body bytes are read; a longer body is cut
    // there and left unread (the reply is then not read whole), whatever its announced length.
    void setMaxErrorBodyRead(uint64_t value) { maxErrorBodyRead = value; }

    // Throws std::runtime_error with the reader's messages. A stream that ends before the blank
    // line closing the head fails: a cut head is never taken for a complete reply. A 200 reply
    // with a transfer coding fails too ("chunked replies are not supported"); other statuses
    // with one are returned without their body.
    void receiveResponse(std::istream& stream, HttpResponse& response);

  private:
    uint64_t maxSuccessBodyLength = kMaxBodyLength;
    uint64_t maxErrorBodyRead = std::numeric_limits<uint64_t>::max();
};

}  // namespace Tavrin
