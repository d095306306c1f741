#pragma once

// Helpers that build the replies of a well-behaved presigned pool, for the tests that run one on
// 127.0.0.1 (TestSupport::ScriptedPool).

#include <cstddef>
#include <cstdint>
#include <string>

namespace presigned_test {

// `count` records of Tavrin::kWorkRecordSize bytes, record i filled with the byte (seed + i).
std::string records(std::size_t count, unsigned char seed);
// A presigned work reply with the records in Base64 under "work" (JSON form).
std::string jsonWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                          std::int64_t height, const std::string& records);
// The same reply as a packed envelope; use Tavrin::kPackedWorkContentType as the content type.
std::string packedWorkReply(const std::string& job, std::int64_t count, std::int64_t difficulty,
                            std::int64_t height, const std::string& records);
// {"accepted":accepted,"results":[results x true],"status":status}
std::string shareReply(std::int64_t accepted, std::size_t results, const std::string& status);
std::string base64Encode(const std::string& bytes);

}  // namespace presigned_test
