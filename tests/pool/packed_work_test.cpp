/*
 * Tests the packed work envelope: a 4-byte big-endian metadata length L, then L bytes of JSON
 * object metadata, then raw record bytes. unpackWorkEnvelope returns the metadata object with the
 * record bytes added as its "packed_work" string member, and packWorkEnvelope builds the same
 * layout. The failure cases pin each exact message through TestSupport::errorText.
 */
#include "pool/packed_work.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pool/pool_messages.h"
#include "tests/support/error_text.h"

using namespace Tavrin;

namespace {

// Encodes most significant byte first; for example, 256 becomes 00 00 01 00.
std::string lengthPrefix(uint32_t length) {
    std::string prefix(4, '\0');
    prefix[0] = static_cast<char>(length >> 24);
    prefix[1] = static_cast<char>(length >> 16 & 0xFF);
    prefix[2] = static_cast<char>(length >> 8 & 0xFF);
    prefix[3] = static_cast<char>(length & 0xFF);
    return prefix;
}

std::string errorOf(const std::string& body) {
    return TestSupport::errorText([&] { unpackWorkEnvelope(body); });
}

TEST(PackedWork, MalformedEnvelopesFailWithTheirMessages) {
    const std::string metadata = R"({"count":1})";
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    // The metadata {"count":1} is 11 bytes, so a length of 12 runs past the end. "\x0b\0\0\0"
    // would be 11 read little-endian but is far larger read big-endian. 16385 is refused even
    // though 20000 bytes follow. A zero length gives the JSON parser nothing to read.
    const Case cases[] = {
        {"empty body", "", "short packed work envelope"},
        {"three bytes", std::string(3, '\0'), "short packed work envelope"},
        {"zero-length metadata", lengthPrefix(0), "Unable to parse: unexpected end of stream"},
        {"length over the metadata bound", lengthPrefix(16385) + std::string(20000, ' '),
         "invalid packed work metadata"},
        {"length past the end", lengthPrefix(12) + metadata, "invalid packed work metadata"},
        {"length read little-endian would fit", std::string("\x0b\0\0\0", 4) + metadata,
         "invalid packed work metadata"},
        {"metadata not JSON", lengthPrefix(3) + "xyz", "Unable to parse"},
        {"metadata is an array", lengthPrefix(2) + "[]" + "rec",
         "packed work metadata is not a JSON object"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.body), c.message) << c.name;
    }
}

TEST(PackedWork, SplitsMetadataAndRecordBytes) {
    const std::string metadata = R"({"count":2,"job":"b-1"})";
    // Raw record bytes, NUL and high bytes included, must come through unchanged.
    std::string records("\x00\x01\xff\x80rec\x00", 8);
    const Common::JsonValue value =
        unpackWorkEnvelope(lengthPrefix(metadata.size()) + metadata + records);
    EXPECT_EQ(value["count"].getInteger(), 2);
    EXPECT_EQ(value["job"].getString(), "b-1");
    EXPECT_EQ(value["packed_work"].getString(), records);
    // Exactly three members: the two from the metadata plus packed_work.
    EXPECT_EQ(value.size(), 3u);

    // A body of exactly 4 + L bytes leaves the records empty.
    const Common::JsonValue empty = unpackWorkEnvelope(lengthPrefix(metadata.size()) + metadata);
    EXPECT_TRUE(empty["packed_work"].getString().empty());
}

TEST(PackedWork, LengthIsBigEndianAndTextAfterTheMetadataValueIsIgnored) {
    // 00 00 01 00 = 256 bytes of metadata: a short object padded with blanks.
    std::string metadata = R"({"a":1})";
    metadata.resize(256, ' ');
    const std::string body = std::string("\x00\x00\x01\x00", 4) + metadata + "XYZ";
    const Common::JsonValue value = unpackWorkEnvelope(body);
    EXPECT_EQ(value["a"].getInteger(), 1);
    EXPECT_EQ(value["packed_work"].getString(), "XYZ");

    // The largest metadata allowed, 16384 bytes, is accepted.
    std::string largest = R"({"b":2})";
    largest.resize(16384, ' ');
    // 16384 is the largest length accepted; the 16385 case above is refused.
    EXPECT_EQ(unpackWorkEnvelope(lengthPrefix(16384) + largest)["b"].getInteger(), 2);
}

TEST(PackedWork, PackedEnvelopeRoundTrips) {
    const std::string metadata = R"({"protocol":"qor-presigned-v2"})";
    // Two records' worth of the same byte stand in for record data.
    const std::string records(2 * kWorkRecordSize, '\x5a');
    const std::string envelope = packWorkEnvelope(metadata, records);
    // The first four bytes are the big-endian metadata length, the same prefix unpackWorkEnvelope
    // reads.
    EXPECT_EQ(envelope.substr(0, 4), lengthPrefix(metadata.size()));
    const Common::JsonValue value = unpackWorkEnvelope(envelope);
    EXPECT_EQ(value["protocol"].getString(), "qor-presigned-v2");
    EXPECT_EQ(value["packed_work"].getString(), records);
}

}  // namespace
