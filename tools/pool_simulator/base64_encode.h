/*
 * Encodes arbitrary bytes as standard Base64: each group of three input bytes becomes four
 * characters, and a one- or two-byte tail becomes four characters ending in "==" or "=".
 */
#pragma once

#include <string>

namespace PoolSimulation {

// Standard-alphabet Base64 with "=" padding: how a pool writes work records into JSON.
inline std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Output length is the input length rounded up to a multiple of 3, times 4/3; for example, 5
    // bytes give (7 / 3) * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[v >> 18 & 63];
        text += alphabet[v >> 12 & 63];
        text += alphabet[v >> 6 & 63];
        text += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero, so the last data character holds only real bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text += alphabet[v >> 18 & 63];
        text += alphabet[v >> 12 & 63];
        // With one leftover byte only two characters carry data, and the third is padding.
        text += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace PoolSimulation
