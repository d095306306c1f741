/*
 * Checks Monitoring's JSON writer against exact expected text and against the strict JSON checker:
 * string escaping, replacement of ill-formed UTF-8, numbers, booleans and null, separators and
 * nesting, and the refusal of unbalanced containers. Every escaping case is compared byte for byte
 * and also wrapped in an array, so the strict checker confirms the output is valid JSON.
 */
#include "monitoring/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/monitoring/strict_json.h"

using Monitoring::jsonQuoted;
using Monitoring::JsonWriter;
using MonitoringTest::isStrictJson;
using MonitoringTest::parseStrictJson;

namespace {

TEST(JsonWriter, StringsAreEscapedExactly) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"/ stays", R"("/ stays")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate,
        // a code point above U+10FFFF and a byte that never starts one.
        {"a\x80z", R"("a\ufffdz")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xff", R"("\ufffd")"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the expected text, since the inputs hold unprintable bytes.
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(jsonQuoted(c.text), c.quoted);
        // Wrapped in an array so that the strict checker sees a complete JSON document.
        std::string document = "[";
        document += jsonQuoted(c.text);
        document += ']';
        EXPECT_TRUE(isStrictJson(document)) << document;
    }
}

TEST(JsonWriter, EveryByteValueGivesValidJsonThatReadsBackAsWritten) {
    // All 256 byte values at once, ASCII and well-formed sequences among them.
    std::string hostile;
    // All byte values in order, followed by escapable quote and backslash characters and a
    // well-formed multi-byte sequence that must come back unchanged.
    for (int byte = 0; byte < 256; ++byte) {
        hostile += static_cast<char>(byte);
    }
    hostile +=
        "\"\\\"\\\\"
        "\xe2\x82\xac";
    const std::string document =
        JsonWriter().beginObject().key("text").string(hostile).endObject().text();
    ASSERT_TRUE(isStrictJson(document)) << document;
    // What reads back: the printable and well-formed parts unchanged, each bad byte as U+FFFD.
    std::string expected;
    for (int byte = 0; byte < 128; ++byte) {
        expected += static_cast<char>(byte);
    }
    // Bytes 128 to 255 in a row never form a valid sequence, so each one reads back as the
    // three-byte encoding of U+FFFD; bytes below 128, control bytes included, must survive the
    // escape and parse round trip unchanged.
    for (int byte = 128; byte < 256; ++byte) {
        expected += "\xef\xbf\xbd";
    }
    expected +=
        "\"\\\"\\\\"
        "\xe2\x82\xac";
    EXPECT_EQ(parseStrictJson(document).get<std::string>("text"), expected);
}

TEST(JsonWriter, ContainersNumbersAndSeparators) {
    JsonWriter json;
    json.beginObject();
    json.key("a").integer(-7);
    // The largest 64-bit unsigned value must print in full, not as a rounded double.
    json.key("b").count(18446744073709551615u);
    json.key("c").number(1.5);
    // Infinity and NaN have no JSON form, and the expected text shows both as null.
    json.key("d").number(std::numeric_limits<double>::infinity());
    json.key("e").number(std::numeric_limits<double>::quiet_NaN());
    json.key("f").boolean(true).key("g").boolean(false).key("h").null();
    // The empty array and object check that no separator is written inside an empty container and
    // none is doubled after one.
    json.key("list").beginArray().number(0.25).beginArray().endArray().beginObject().endObject();
    json.string("x").endArray();
    json.key("k\"ey").string("v");
    json.endObject();
    EXPECT_EQ(json.text(), R"({"a":-7,"b":18446744073709551615,"c":1.5,"d":null,"e":null,"f":true,)"
                           R"("g":false,"h":null,"list":[0.25,[],{},"x"],"k\"ey":"v"})");
    EXPECT_TRUE(isStrictJson(json.text()));
}

// The cases end a container never opened, end one container too many, and close an object while a
// key still waits for its value.
TEST(JsonWriter, UnbalancedEndsAreRefused) {
    EXPECT_THROW(JsonWriter().endObject(), std::logic_error);
    EXPECT_THROW(JsonWriter().beginArray().endArray().endArray(), std::logic_error);
    EXPECT_THROW(JsonWriter().beginObject().key("a").endObject(), std::logic_error);
}

}  // namespace
