#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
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
// chunked decoding and no read-to-close: a reply without Content-Length has an empty body.
// Holds only its limits; safe to use from any thread.
class HttpParser {
  public:
    static constexpr std::size_t kMaxLineLength = 8192;
    static constexpr std::size_t kMaxHeaderBytes = 65536;
    static constexpr std::size_t kMaxHeaderLines = 100;  // the closing empty line included
    static constexpr uint64_t kMaxBodyLength = 50000000;
    static constexpr std::size_t kBodyPieceSize = 8192;
    static constexpr int kMaxInterimReplies = 16;

    // A 200 reply whose Content-Length is over this bound is refused before its body is read
    // (SuccessBodyTooLarge); other statuses keep the general limit.
    void setMaxSuccessBodyLength(uint64_t value) { maxSuccessBodyLength = value; }

    // Throws std::runtime_error with the reader's messages, or the standard conversion errors
    // for a status that is not a number. A stream that ends before the blank line closing the
    // head fails: a cut head is never taken for a complete reply.
    void receiveResponse(std::istream& stream, HttpResponse& response);

  private:
    uint64_t maxSuccessBodyLength = kMaxBodyLength;
};

}  // namespace Tavrin
