/*
 * Converts bytes to and from lowercase hexadecimal and standard base64 with '=' padding. Decoding
 * looks each input byte up in a 256-entry table built at compile time, where kInvalid marks any
 * byte outside the alphabet, so one array read both classifies and decodes a character. The two
 * hex decoders share decodePair: one writes into a caller's buffer and throws, the other appends
 * to a vector and reports failure by its return value.
 */
#include "common/string_tools.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace Common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kInvalid = 255;

// Hex input is case-insensitive: both letter cases map to 10 through 15.
constexpr std::array<unsigned char, 256> makeHexTable() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (int c = 0; c < 10; ++c) {
        table['0' + c] = static_cast<unsigned char>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<unsigned char>(10 + c);
        table['A' + c] = static_cast<unsigned char>(10 + c);
    }
    return table;
}

constexpr std::array<unsigned char, 256> kHexValue = makeHexTable();

constexpr std::array<unsigned char, 256> makeBase64Table() {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return table;
}

constexpr std::array<unsigned char, 256> kBase64Value = makeBase64Table();

// Decodes the pair at text[2*index]; returns false when either character is not hex.
bool decodePair(const std::string& text, std::size_t index, unsigned char& byte) {
    // index counts pairs, so characters 2*index and 2*index+1 are read; callers keep index below
    // text.size()/2.
    unsigned char high = kHexValue[static_cast<unsigned char>(text[2 * index])];
    unsigned char low = kHexValue[static_cast<unsigned char>(text[2 * index + 1])];
    if (high == kInvalid || low == kInvalid) {
        return false;
    }
    byte = static_cast<unsigned char>(high * 16 + low);
    return true;
}

}  // namespace

std::string toHex(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0xA5 becomes "a5".
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0x0f]);
    }
    return text;
}

std::size_t fromHex(const std::string& text, void* out, std::size_t capacity) {
    // Length and capacity are checked before any write, but a bad character later still leaves the
    // earlier pairs already written to out.
    if (text.size() % 2 != 0) {
        throw std::runtime_error("fromHex: invalid string size");
    }
    std::size_t count = text.size() / 2;
    if (capacity < count) {
        throw std::runtime_error("fromHex: invalid buffer size");
    }
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < count; ++i) {
        if (!decodePair(text, i, bytes[i])) {
            throw std::runtime_error("fromHex: invalid character");
        }
    }
    return count;
}

bool fromHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        unsigned char byte = 0;
        if (!decodePair(text, i, byte)) {
            return false;
        }
        // Appends without clearing out; on a bad pair, the bytes decoded before it stay appended.
        out.push_back(byte);
    }
    return true;
}

std::string base64Decode(const std::string& text) {
    std::string bytes;
    // Room for every full group plus up to two bytes from a trailing partial group.
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned char group[4];
    std::size_t filled = 0;
    for (char c : text) {
        unsigned char index = kBase64Value[static_cast<unsigned char>(c)];
        if (index == kInvalid) {
            break;  // "=" and every other foreign byte end the input
        }
        group[filled++] = index;
        if (filled == 4) {
            bytes.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            bytes.push_back(static_cast<char>(((group[1] & 0x0f) << 4) | (group[2] >> 2)));
            bytes.push_back(static_cast<char>(((group[2] & 0x03) << 6) | group[3]));
            filled = 0;
        }
    }
    // Leftovers: two symbols carry one byte, three carry two, and a lone symbol carries less than
    // a byte and is dropped. Example: "TWE=" stops at '=' with symbols 19, 22 and 4, giving bytes
    // 77 and 97, "Ma".
    if (filled >= 2) {
        bytes.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    }
    if (filled == 3) {
        bytes.push_back(static_cast<char>(((group[1] & 0x0f) << 4) | (group[2] >> 2)));
    }
    return bytes;
}

std::string base64Encode(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes becomes four characters, so 4 bytes need 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        // Missing bytes of the last group stay zero in group, and their symbols are written as
        // '='. Example: the single byte 77 gives symbols 19 and 16, "TQ==".
        if (left > 1) {
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (left > 2) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        text.push_back(kAlphabet[(group >> 18) & 0x3f]);
        text.push_back(kAlphabet[(group >> 12) & 0x3f]);
        text.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=');
        text.push_back(left > 2 ? kAlphabet[group & 0x3f] : '=');
    }
    return text;
}

}  // namespace Common
