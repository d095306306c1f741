/*
 * Splits and builds the packed work envelope: a 4-byte big-endian metadata length, the JSON
 * metadata, then the record bytes, which unpacking stores under kPackedWorkMember.
 */
#include "pool/packed_work.h"

#include <stdexcept>

namespace Tavrin {

Common::JsonValue unpackWorkEnvelope(const std::string& body) {
    if (body.size() < 4) {
        throw std::runtime_error("short packed work envelope");
    }
    const auto byteAt = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(body[i]));
    };
    // The first byte is the most significant, so the bytes 00 00 01 02 give 258.
    const uint32_t metadataLength = byteAt(0) << 24 | byteAt(1) << 16 | byteAt(2) << 8 | byteAt(3);
    // Subtracting 4 cannot wrap here because the size check above ensures at least 4 bytes; the
    // metadata must fit within what follows the prefix.
    if (metadataLength > kPackedWorkMaxMetadata || metadataLength > body.size() - 4) {
        throw std::runtime_error("invalid packed work metadata");
    }
    Common::JsonValue result = Common::JsonValue::fromString(body.substr(4, metadataLength));
    if (!result.isObject()) {
        throw std::runtime_error("packed work metadata is not a JSON object");
    }
    // Every byte after the metadata belongs to the records, which may be empty.
    result.set(kPackedWorkMember, Common::JsonValue(body.substr(4 + metadataLength)));
    return result;
}

std::string packWorkEnvelope(const std::string& metadata, const std::string& records) {
    std::string envelope;
    envelope.reserve(4 + metadata.size() + records.size());
    const auto length = static_cast<uint32_t>(metadata.size());
    // The length is written high byte first, so 258 becomes 00 00 01 02, matching what
    // unpackWorkEnvelope reads.
    envelope.push_back(static_cast<char>(length >> 24 & 0xFF));
    envelope.push_back(static_cast<char>(length >> 16 & 0xFF));
    envelope.push_back(static_cast<char>(length >> 8 & 0xFF));
    envelope.push_back(static_cast<char>(length & 0xFF));
    envelope += metadata;
    envelope += records;
    return envelope;
}

}  // namespace Tavrin
