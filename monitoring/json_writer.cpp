#include "monitoring/json_writer.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Monitoring {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\\ufffd";

// Length of the well-formed UTF-8 sequence at `at` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the first continuation byte
    unsigned char high = 0xbf;
    // Leads 0xc0 and 0xc1 would only start overlong two-byte forms, so the range begins at 0xc2.
    // Leads 0xf5 and above, and lone continuation bytes, fall to the final else.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 the second byte must be at least 0xa0, which rules out overlong three-byte
        // forms. After 0xed it must be at most 0x9f, which rules out the surrogates
        // U+D800..U+DFFF.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // After 0xf0 the second byte must be at least 0x90, which rules out overlong forms. After
        // 0xf4 it must be at most 0x8f, which stops at U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (at + length > text.size()) {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

void appendEscaped(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += kReplacementCharacter;
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0x0f];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

template <typename Number>
void appendNumber(std::string& out, Number value) {
    // 32 bytes hold any int64 or uint64 and the shortest round-trip form of any double.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

void JsonWriter::beforeValue() {
    // A value right after its key takes no comma, because the key already took that place. At top
    // level, with no container open, no comma is written.
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!containerHasValue.empty()) {
        if (containerHasValue.back()) {
            out += ',';
        }
        // Marks the container as having a value, so that the next value inside it is preceded by a
        // comma.
        containerHasValue.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out += '{';
    containerHasValue.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    // Also refuses a key left without its value.
    if (containerHasValue.empty() || afterKey) {
        throw std::logic_error("JsonWriter: no object to end");
    }
    containerHasValue.pop_back();
    out += '}';
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out += '[';
    containerHasValue.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    if (containerHasValue.empty() || afterKey) {
        throw std::logic_error("JsonWriter: no array to end");
    }
    containerHasValue.pop_back();
    out += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    appendEscaped(out, name);
    out += ':';
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    beforeValue();
    appendEscaped(out, text);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    beforeValue();
    appendNumber(out, value);
    return *this;
}

JsonWriter& JsonWriter::count(std::uint64_t value) {
    beforeValue();
    appendNumber(out, value);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    beforeValue();
    if (std::isfinite(value)) {
        appendNumber(out, value);
    } else {
        out += "null";
    }
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    beforeValue();
    out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out += "null";
    return *this;
}

}  // namespace Monitoring
