/*
 * Provides a minimal JSON reader and hex helpers for the known-answer tests. load reads a whole
 * file into memory and hands it to Reader, which walks the text with a single forward cursor.
 * Top-level members other than "cases" are skipped whatever their shape. hexBytes and toHex
 * convert between hex text and bytes so tests can compare in either form.
 */
#pragma once

// Reads the known-answer files in tests/vectors: one JSON object whose "cases" member is an
// array of flat objects. Each case becomes a map from member name to its text (strings without
// quotes, numbers and booleans as written). Enough JSON for these files and no more.

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestVectors {

using Case = std::map<std::string, std::string>;

// Parser state is the text and one position that only moves forward. Each helper expects the
// cursor at the start of its token, so callers skip whitespace before calling.
class Reader {
  public:
    explicit Reader(std::string text) : text_(std::move(text)) {}

    // The position is never reset, so a second call starts at the end and throws. If the "cases"
    // key appears twice, the cases from both arrays are appended. A file with no "cases" member
    // returns an empty list.
    std::vector<Case> cases() {
        std::vector<Case> result;
        skipSpace();
        expect('{');
        while (true) {
            skipSpace();
            if (peek() == '}') {
                break;
            }
            const std::string key = readString();
            skipSpace();
            expect(':');
            skipSpace();
            if (key == "cases") {
                expect('[');
                skipSpace();
                // Commas between cases are optional, and a trailing comma before ] is accepted.
                while (peek() != ']') {
                    result.push_back(readFlatObject());
                    skipSpace();
                    if (peek() == ',') {
                        ++pos_;
                        skipSpace();
                    }
                }
                // Steps past the closing ] of the cases array.
                ++pos_;
            } else {
                skipValue();
            }
            skipSpace();
            if (peek() == ',') {
                ++pos_;
            }
        }
        return result;
    }

  private:
    // Throwing at the end of the text means any loop waiting for a closing character fails on a
    // truncated file instead of running past it.
    char peek() const {
        if (pos_ >= text_.size()) {
            throw std::runtime_error("vector file: unexpected end");
        }
        return text_[pos_];
    }
    void expect(char c) {
        if (peek() != c) {
            throw std::runtime_error(std::string("vector file: expected ") + c);
        }
        ++pos_;
    }
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    std::string readString() {
        expect('"');
        std::string out;
        while (peek() != '"') {
            char c = text_[pos_++];
            if (c == '\\') {
                c = text_[pos_++];
                if (c == 'n') {
                    c = '\n';
                } else if (c == 'u') {
                    c = static_cast<char>(std::stoi(text_.substr(pos_, 4), nullptr, 16));
                    pos_ += 4;
                }
            }
            out.push_back(c);
        }
        ++pos_;
        return out;
    }
    // An unquoted value runs until a comma, }, ] or whitespace. For example, "-1}" yields "-1" and
    // leaves the cursor on the }.
    std::string readScalar() {
        if (peek() == '"') {
            return readString();
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
               text_[pos_] != ']' && !std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    // Recurses through nested objects and arrays, reading each key and colon inside objects, and
    // stops just past the matching closer.
    void skipValue() {
        skipSpace();
        const char c = peek();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skipSpace();
            while (peek() != close) {
                if (c == '{') {
                    readString();
                    skipSpace();
                    expect(':');
                }
                skipValue();
                skipSpace();
                if (peek() == ',') {
                    ++pos_;
                    skipSpace();
                }
            }
            ++pos_;
        } else {
            readScalar();
        }
    }
    // Values are read as scalars. If a key appears twice in one case, the later value replaces the
    // earlier one in the map.
    Case readFlatObject() {
        Case result;
        expect('{');
        skipSpace();
        while (peek() != '}') {
            const std::string key = readString();
            skipSpace();
            expect(':');
            skipSpace();
            result[key] = readScalar();
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                skipSpace();
            }
        }
        ++pos_;
        return result;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

inline std::vector<Case> load(const std::string& fileName) {
    // Binary mode passes the file's bytes through unchanged.
    std::ifstream file(std::string(QOR_TEST_VECTORS_DIR) + "/" + fileName, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open vector file " + fileName);
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<Case> cases = Reader(text.str()).cases();
    // An empty result is an error, so a test looping over cases cannot pass without checking
    // anything.
    if (cases.empty()) {
        throw std::runtime_error("no cases in vector file " + fileName);
    }
    return cases;
}

// Each pair of characters becomes one byte, high digit first. For example, "0aff" gives {0x0a,
// 0xff}, and an empty string gives an empty vector.
inline std::vector<unsigned char> hexBytes(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("odd hex length");
    }
    std::vector<unsigned char> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

inline std::string toHex(const unsigned char* data, std::size_t size) {
    // Writes the high nibble first with lowercase digits. For example, 0xa5 becomes "a5".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string toHex(const std::vector<unsigned char>& data) {
    return toHex(data.data(), data.size());
}

}  // namespace TestVectors
