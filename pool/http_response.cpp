/*
 * Decides whether a connection can carry another exchange after a reply, by reading the Connection
 * header's comma-separated tokens and the status line's version.
 */
#include "pool/http_response.h"

#include <cctype>

namespace Tavrin {

namespace {

// Whether the comma-separated list holds the token, compared without regard to case.
bool hasToken(const std::string& list, const std::string& token) {
    // The token is expected in lower case, because only the list's characters are folded.
    std::size_t start = 0;
    // Using <= means an empty list is still checked as one empty item, and so is the part after a
    // trailing comma.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && (list[first] == ' ' || list[first] == '\t')) {
            ++first;
        }
        while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t')) {
            --last;
        }
        if (last - first == token.size()) {
            bool same = true;
            for (std::size_t i = 0; i < token.size() && same; ++i) {
                // With the list "Keep-Alive, Close", the second item trims to "Close" and folds to
                // "close", so it matches.
                same = std::tolower(static_cast<unsigned char>(list[first + i])) == token[i];
            }
            if (same) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool HttpResponse::keepsConnection() const {
    if (!readWhole || status == 101) {
        return false;
    }
    // The parser stores names lower-cased; a missing header reads as empty and matches no token.
    const std::string connection = getHeader("connection");
    if (hasToken(connection, "close")) {
        return false;
    }
    const bool http11OrLater = versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    // HTTP/1.0, or the unknown version 0.0, keeps the connection only with an explicit keep-alive
    // token.
    return http11OrLater || hasToken(connection, "keep-alive");
}

}  // namespace Tavrin
