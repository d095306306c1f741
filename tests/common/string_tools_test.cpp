/*
 * Tests the hex and Base64 helpers: the form of toHex output, both fromHex overloads with their
 * error order and partial writes, the lenient stopping rules of base64Decode, and base64Encode
 * with padding. The buffer overload of fromHex reports failure by throwing std::runtime_error,
 * while the vector overload returns false and keeps what it already appended. Round trips over all
 * 256 byte values tie each encoder to its decoder.
 */
#include "common/string_tools.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/error_text.h"

namespace {

using Common::base64Decode;
using Common::base64Encode;
using Common::fromHex;
using Common::toHex;

// The buffer holds one byte more than the stated capacity, so a capacity of 0 still passes a real
// pointer. Its 0xee fill makes stray writes visible. The returned text is compared with the
// expected exception message.
std::string errorOfFromHex(const std::string& text, std::size_t capacity) {
    std::vector<unsigned char> buffer(capacity + 1, 0xee);
    return TestSupport::errorText([&] { fromHex(text, buffer.data(), capacity); });
}

TEST(Hex, ToHexIsLowerCaseHighNibbleFirst) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(toHex(bytes, sizeof bytes), "00abff");
    EXPECT_EQ(toHex(bytes, 0), "");
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    std::string text = toHex(all.data(), all.size());
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    // Each byte takes two characters, so byte 0x9f starts at offset 318. The four characters there
    // cover bytes 0x9f and 0xa0, which checks the step from digit 9 to letter a.
    EXPECT_EQ(text.substr(0x9f * 2, 4), "9fa0");
    std::vector<unsigned char> back(256);
    // Decoding the 512 characters returns the count of bytes written, 256, so this doubles as a
    // round trip over every byte value.
    EXPECT_EQ(fromHex(text, back.data(), back.size()), 256u);
    EXPECT_EQ(back, all);
}

TEST(Hex, FromHexIntoBufferAcceptsEitherCase) {
    unsigned char buffer[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(fromHex("00AbfF", buffer, 3), 3u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0xab);
    EXPECT_EQ(buffer[2], 0xff);
    EXPECT_EQ(buffer[3], 0xee);  // nothing written past the decoded bytes
    EXPECT_EQ(fromHex("", buffer, 0), 0u);
    // The capacity is only an upper bound: "0a" decodes to one byte in a four-byte buffer, and
    // only buffer[0] changes.
    EXPECT_EQ(fromHex("0a", buffer, 4), 1u);  // a larger buffer is fine
    EXPECT_EQ(buffer[0], 0x0a);
}

TEST(Hex, FromHexIntoBufferErrors) {
    struct Case {
        const char* text;
        std::size_t capacity;
        const char* message;
    };
    // Together the cases fix the order of the checks: odd length first, then capacity, then
    // characters. For example, "zz" with capacity 0 reports the buffer size, not the bad
    // characters, so reordering the checks changes the messages.
    const Case cases[] = {
        {"0g", 1, "fromHex: invalid character"},
        {"g0", 1, "fromHex: invalid character"},
        {"00 1", 2, "fromHex: invalid character"},
        {"0x", 1, "fromHex: invalid character"},
        {"abc", 2, "fromHex: invalid string size"},
        {"abc", 0, "fromHex: invalid string size"},  // size is checked before capacity
        {"00aabb", 2, "fromHex: invalid buffer size"},
        {"zz", 0, "fromHex: invalid buffer size"},  // capacity is checked before characters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOfFromHex(c.text, c.capacity), c.message) << c.text;
    }
    // Bytes before an invalid pair stay written.
    unsigned char buffer[3] = {0xee, 0xee, 0xee};
    // Pairs are decoded left to right and written at once, so the throw at "zz" comes after bytes
    // 0x01 and 0x02 are stored and leaves the third byte untouched.
    EXPECT_THROW(fromHex("0102zz", buffer, 3), std::runtime_error);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(buffer[2], 0xee);
}

TEST(Hex, FromHexIntoVectorAppends) {
    struct Case {
        const char* text;
        bool result;
        std::vector<unsigned char> appended;
    };
    // An odd length appends nothing. A bad pair stops decoding but keeps the bytes of the pairs
    // before it, as in "0102g3" appending 0x01 and 0x02.
    const Case cases[] = {
        {"", true, {}},      {"00AbfF", true, {0x00, 0xab, 0xff}},
        {"abc", false, {}},  {"00zz", false, {0x00}},
        {"zz00", false, {}}, {"0102g3", false, {0x01, 0x02}},
    };
    for (const Case& c : cases) {
        // The leading 0x77 shows that the overload appends to the vector rather than replacing its
        // contents.
        std::vector<unsigned char> out = {0x77};
        EXPECT_EQ(fromHex(c.text, out), c.result) << c.text;
        std::vector<unsigned char> expected = {0x77};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}

TEST(Base64, DecodeCases) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // Decoding stops at the first character outside the alphabet, '=' included. A tail of n
    // leftover characters gives 6n/8 whole bytes: "TWE" is 18 bits, so it yields two bytes and
    // drops two bits.
    const Case cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},  // padding is optional
        {"TQ", "M"},
        {"T", ""},             // a single leftover character gives nothing
        {"TWFu TWFu", "Man"},  // the space ends the input
        {"TWFuTWFu", "ManMan"},
        {"TW=Fu", "M"},  // everything after "=" is ignored
        {"TWFu\nTWFu", "Man"},
        {"", ""},
        {"////", "\xff\xff\xff"},
        {"++++", "\xfb\xef\xbe"},
        {"AAAA", std::string(3, '\0')},
        {"QUJDREVGRw==", "ABCDEFG"},
        {"SGVsbG8sIFdvcmxkIQ==", "Hello, World!"},
        {"TR==", "M"},  // leftover bits are not checked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, DecodesEveryByteValue) {
    // The 256 byte values 0..255 in Base64, produced independently of this decoder.
    const std::string text =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQk"
        "NERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWG"
        "h4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIyc"
        "rLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    std::string bytes = base64Decode(text);
    // ASSERT rather than EXPECT, so a short result stops the test before the loop indexes past its
    // end.
    ASSERT_EQ(bytes.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i);
    }
}

TEST(Base64, EncodesWithPadding) {
    // RFC 4648's test vectors, and the RFC 7617 example credentials.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64Encode(bytes), text) << bytes;
    }
    std::string every;
    for (int i = 0; i < 256; ++i) {
        every.push_back(static_cast<char>(i));
    }
    // Encoding then decoding all 256 byte values checks that the encoder's padded output reads
    // back exactly under this decoder.
    EXPECT_EQ(base64Decode(base64Encode(every)), every);
}

}  // namespace
