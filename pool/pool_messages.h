#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace Tavrin {

// Request bodies the miner posts to "/work" and "/share" and the checks of the pool's replies,
// for both mining modes. Builders return JSON objects (written with keys in byte order);
// validators throw std::runtime_error with a fixed message, or one that names the member for a
// missing or mistyped one: `pool reply has no "height"`, `pool reply "height" is not an
// integer` (or "a string", "an array", "a number"), and `pool reply is not a JSON object`.
// Everything here is stateless and thread-safe.

inline constexpr const char* kLocalSignProtocol = "qor-localsign-v3";
inline constexpr const char* kPresignedProtocol = "qor-presigned-v2";
// One presigned work record: a 64-byte header digest followed by a 3309-byte ML-DSA-65
// signature (the mining library checks the sum against the proof of work's sizes).
inline constexpr std::size_t kWorkRecordSize = 3373;

// Identifier of one request: system-clock nanoseconds since the Unix epoch, "-", and a
// process-wide sequence number (the first call of the process ends in "-1").
std::string nextRequestId();

// --- local-sign mode ---

Common::JsonValue buildLocalSignWorkRequest(const std::string& address, const std::string& worker,
                                            uint64_t count, const std::string& requestId,
                                            const std::string& secret);

struct LocalSignShare {
    int64_t nonce = 0;
    std::string signatureHex;  // 6618 lowercase hex characters
    std::string powHex;        // 64 lowercase hex characters
};

// {"finished":false,"job":...,"shares":[{"nonce","pow","signature"}...]}
Common::JsonValue buildLocalSignShareRequest(const std::string& jobId,
                                             const std::vector<LocalSignShare>& shares);

// One local-sign job as the pool described it.
struct LocalSignWork {
    std::string jobId;
    std::string seed;  // hex text, compared as text with the last seed taken
    int64_t count = 0;
    int64_t nonceOffset = 0;
    int64_t start = 0;
    int64_t difficulty = 0;
    std::vector<unsigned char> blob;
    int64_t height = 0;
};

// Checks "protocol" ("unexpected pool work") and returns the "seed" text.
std::string readLocalSignSeed(const Common::JsonValue& reply);

// Decodes a seed text into a zeroed 32-byte buffer from its start: "bad seed from pool" when
// empty, otherwise the hex reader's messages (odd length, bad character, more than 64 digits).
std::array<unsigned char, 32> decodePoolSeed(const std::string& seedText);

// Reads and checks the job members into `work` (all but the seed): "job", "count",
// "nonce_offset", "start", "difficulty", "hashing_blob" ("bad hashing blob" first, then
// "unexpected pool work" for count < 1, start < 0, difficulty < 1 or a range past the
// largest nonce), then "height".
void readLocalSignJob(const Common::JsonValue& reply, LocalSignWork& work);

// The whole reply in order: protocol, seed text, then the job. The seed text is not decoded
// here (a caller decodes it only when it differs from the last one taken).
LocalSignWork parseLocalSignWork(const Common::JsonValue& reply);

// Accepted count of a local-sign share reply; a negative value counts as 0.
uint64_t readLocalSignAccepted(const Common::JsonValue& reply);

// --- presigned mode ---

// {"address","count","encoding":"packed","worker"}: built once per run.
Common::JsonValue buildPresignedBaseRequest(uint32_t count, const std::string& address,
                                            const std::string& worker);

// A copy of the base request with "request_id" added.
Common::JsonValue buildPresignedWorkRequest(const Common::JsonValue& baseRequest,
                                            const std::string& requestId);

// The record bytes of a presigned work reply. `reply` keeps every member but "packed_work" and
// "work". Checks "protocol", "count" == requestedCount and "difficulty" > 0 ("unexpected pool
// work"), that "height" is an integer, that "job" is there (of any type: it is only echoed) and
// that "server_ms", when there, is a number; then takes "packed_work" or else Base64 "work",
// which must be exactly count * kWorkRecordSize bytes ("invalid work records"). So a reply
// that passes can be hashed and answered without any further failure.
std::string takePresignedRecords(Common::JsonValue& reply, int64_t requestedCount);

// What a presigned batch's share body and the status line take from its work reply.
struct PresignedBatchTerms {
    int64_t difficulty = 0;  // greater than 0
    int64_t height = 0;
};

// "difficulty" (an integer greater than 0, else "unexpected pool work") and "height".
PresignedBatchTerms readPresignedBatchTerms(const Common::JsonValue& reply);

// A duration in milliseconds that a reply may carry ("server_ms" from the pool; "http_ms" and
// "json_ms" stamped by the transport), written as any JSON number: 0 when absent.
double readReplyMilliseconds(const Common::JsonValue& reply, const std::string& name);

struct PresignedShare {
    uint32_t index = 0;
    std::string powHex;  // 64 lowercase hex characters
};

// {"finished":true,"job":<as received>,"shares":[{"index","pow"}...]}
Common::JsonValue buildPresignedShareRequest(const Common::JsonValue& job,
                                             const std::vector<PresignedShare>& shares);

// Hands an unhashed batch back: the share request with an empty "shares" array.
Common::JsonValue buildReleaseBody(const Common::JsonValue& job);

// Share counts of the presigned mode: what one reply adds, and the run's totals.
struct ShareTally {
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t stale = 0;
};

// What one presigned share reply adds to the totals, for `sent` share objects sent:
// "invalid pool acknowledgement" when "accepted" exceeds `sent` (negative included);
// status "stale" makes all `sent` shares stale; otherwise "results" must hold between
// "accepted" and `sent` elements ("invalid pool share results").
ShareTally tallyPresignedShareReply(const Common::JsonValue& reply, uint64_t sent);

}  // namespace Tavrin
