#pragma once

// How many times a piece of text occurs in a console output or log, for tests that count lines.
// Header-only; thread-safe.

#include <cstddef>
#include <string>

namespace TestSupport {

// Occurrences of `part` in `text`, overlapping ones included.
inline std::size_t countOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace TestSupport
