#pragma once

#include <cstddef>
#include <string>

namespace Tavrin {

// Text that came from the pool, made safe to quote in an error line: the first `limit` bytes
// in the printable range 32..126, every other byte left out (a hostile reply cannot move the
// cursor or forge a second line). Stateless; safe from any thread.
inline std::string printableExcerpt(const std::string& text, std::size_t limit) {
    std::string excerpt;
    for (const char c : text) {
        if (excerpt.size() == limit) {
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126) {
            excerpt.push_back(c);
        }
    }
    return excerpt;
}

}  // namespace Tavrin
