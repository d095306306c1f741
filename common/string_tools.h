#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Common {

// Hexadecimal and Base64 text helpers. Stateless; safe to call from any thread.

// Lower-case hex text, two characters per byte, high nibble first.
std::string toHex(const void* data, std::size_t size);

// Decodes hex (either case) into `out`; returns the number of bytes written (text length / 2).
// Throws std::runtime_error on an odd length, a too small buffer or an invalid character
// (bytes decoded before the invalid pair stay written).
std::size_t fromHex(const std::string& text, void* out, std::size_t capacity);

// Decodes hex and appends the bytes to `out`. Returns false on an odd length (nothing appended)
// or at the first invalid pair (the bytes before it stay appended).
bool fromHex(const std::string& text, std::vector<unsigned char>& out);

// Standard-alphabet Base64 decoding. Decoding stops silently at the first "=" or at the first
// byte outside the alphabet; a trailing group of 2 or 3 characters yields 1 or 2 bytes.
std::string base64Decode(const std::string& text);

// Standard-alphabet Base64 encoding with "=" padding.
std::string base64Encode(const std::string& bytes);

}  // namespace Common
