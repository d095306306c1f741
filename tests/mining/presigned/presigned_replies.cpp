/*
 * Builds the reply bodies a scripted presigned pool sends in tests: filler record bytes, Base64
 * text, work replies in JSON or packed form, and share acknowledgements. Both work forms share one
 * metadata object. The JSON form embeds the Base64 records under "work", while the packed form
 * hands the raw records to packWorkEnvelope.
 */
#include "presigned_replies.h"

#include "pool/packed_work.h"
#include "pool/pool_messages.h"

using namespace Tavrin;

namespace presigned_test {

std::string records(std::size_t count, unsigned char seed) {
    std::string bytes;
    bytes.reserve(count * kWorkRecordSize);
    for (std::size_t i = 0; i < count; ++i) {
        // The sum is cut to a byte, so record i's byte wraps past 255; for example seed 16 gives
        // records of 16s, then 17s.
        bytes.append(kWorkRecordSize, static_cast<char>(seed + i));
    }
    return bytes;
}

// Standard Base64: each 3-byte group becomes four 6-bit indexes, read at shifts 18, 12, 6 and 0.
std::string base64Encode(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                               static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += alphabet[(value >> shift) & 63];
        }
    }
    // One leftover byte gives two characters and "=="; two give three characters and "=". For
    // example, "M" (0x4D) gives "TQ==".
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) {
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text += alphabet[(value >> 18) & 63];
        text += alphabet[(value >> 12) & 63];
        text += left == 2 ? alphabet[(value >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

namespace {

std::string workMetadata(const std::string& job, std::int64_t count, std::int64_t difficulty,
                         std::int64_t height, const std::string& extra) {
    // The job text goes in unescaped, and `extra` must be empty or start with a comma to keep the
    // JSON valid.
    return "{\"count\":" + std::to_string(count) + ",\"difficulty\":" + std::to_string(difficulty) +
           ",\"height\":" + std::to_string(height) + ",\"job\":\"" + job +
           "\",\"protocol\":\"qor-presigned-v2\",\"server_ms\":0.5" + extra + "}";
}

}  // namespace

std::string jsonWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                          std::int64_t height, const std::string& records) {
    return workMetadata(job, count, difficulty, height,
                        ",\"work\":\"" + base64Encode(records) + "\"");
}

std::string packedWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                            std::int64_t height, const std::string& records) {
    return packWorkEnvelope(workMetadata(job, count, difficulty, height, ""), records);
}

std::string shareReply(std::int64_t accepted, std::size_t results, const std::string& status) {
    std::string list;
    for (std::size_t i = 0; i < results; ++i) {
        // Every entry is true, and their number is set apart from `accepted`; 0 results gives an
        // empty array.
        list += i == 0 ? "true" : ",true";
    }
    return "{\"accepted\":" + std::to_string(accepted) + ",\"results\":[" + list +
           "],\"status\":\"" + status + "\"}";
}

}  // namespace presigned_test
