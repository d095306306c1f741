#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>

#include "pool/http_response.h"

namespace Tavrin {

// Reads one HTTP/1.1 response (status line, header block, Content-Length body) from a stream,
// enforcing the size limits below. No chunked decoding and no read-to-close: a reply without
// Content-Length has an empty body. Stateless; safe to use from any thread.
class HttpParser {
  public:
    static constexpr std::size_t kMaxLineLength = 8192;
    static constexpr std::size_t kMaxHeaderBytes = 65536;
    static constexpr std::size_t kMaxHeaderLines = 100;  // the closing empty line included
    static constexpr uint64_t kMaxBodyLength = 50000000;
    static constexpr std::size_t kBodyPieceSize = 8192;

    // Throws std::runtime_error with the reader's messages, or the standard conversion errors
    // for a status that is not a number.
    void receiveResponse(std::istream& stream, HttpResponse& response);
};

}  // namespace Tavrin
