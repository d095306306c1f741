/*
 * Builds the JSON request bodies the miner posts in its two mining modes and checks the pool's
 * replies member by member. Most readers fetch members through the private helpers in the
 * anonymous namespace, which check presence and type and throw std::runtime_error naming the
 * member. Local-sign work is read as protocol and seed, then the job. Presigned work goes through
 * takePresignedRecords, which checks every member the later steps read before it takes the record
 * bytes. The only shared state is the atomic counter behind nextRequestId.
 */
#include "pool/pool_messages.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "common/string_tools.h"

using Common::JsonValue;

namespace Tavrin {

namespace {

// Shared by every thread that asks for a request id; the atomic fetch_add gives each call its own
// number, so two ids made in the same nanosecond still differ.
std::atomic<uint64_t> requestSequence{0};

// Thrown for a reply that is well formed but describes work this miner does not take: a wrong
// protocol, a count that was not asked for, or a range or difficulty out of bounds.
[[noreturn]] void unexpectedWork() {
    throw std::runtime_error("unexpected pool work");
}

// The readers below name the member and what is wrong with it, where the JSON accessors would
// only say "map::at" or "JsonValue type is not INTEGER".

[[noreturn]] void wrongType(const std::string& name, const char* expected) {
    throw std::runtime_error("pool reply \"" + name + "\" is not " + expected);
}

// The reply's member `name`; present, of any type.
const JsonValue& member(const JsonValue& reply, const std::string& name) {
    // Every typed reader below comes through here, so this is the one place that rejects a reply
    // that is not an object.
    if (!reply.isObject()) {
        throw std::runtime_error("pool reply is not a JSON object");
    }
    const JsonValue::Object& members = reply.getObject();
    const auto found = members.find(name);
    if (found == members.end()) {
        throw std::runtime_error("pool reply has no \"" + name + "\"");
    }
    return found->second;
}

int64_t integerMember(const JsonValue& reply, const std::string& name) {
    const JsonValue& value = member(reply, name);
    if (!value.isInteger()) {
        wrongType(name, "an integer");
    }
    return value.getInteger();
}

const std::string& stringMember(const JsonValue& reply, const std::string& name) {
    const JsonValue& value = member(reply, name);
    if (!value.isString()) {
        wrongType(name, "a string");
    }
    return value.getString();
}

const JsonValue::Array& arrayMember(const JsonValue& reply, const std::string& name) {
    const JsonValue& value = member(reply, name);
    if (!value.isArray()) {
        wrongType(name, "an array");
    }
    return value.getArray();
}

}  // namespace

std::string nextRequestId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // fetch_add returns the old value, so adding 1 makes the first call's number 1 rather than 0.
    const uint64_t sequence = requestSequence.fetch_add(1) + 1;
    return std::to_string(nanoseconds) + "-" + std::to_string(sequence);
}

JsonValue buildLocalSignWorkRequest(const std::string& address, const std::string& worker,
                                    uint64_t count, const std::string& requestId,
                                    const std::string& secret) {
    JsonValue request(JsonValue::OBJECT);
    request.set("address", JsonValue(address));
    request.set("count", JsonValue(static_cast<int64_t>(count)));
    request.set("request_id", JsonValue(requestId));
    request.set("secret", JsonValue(secret));
    request.set("worker", JsonValue(worker));
    return request;
}

JsonValue buildLocalSignShareRequest(const std::string& jobId,
                                     const std::vector<LocalSignShare>& shares) {
    JsonValue list(JsonValue::ARRAY);
    // Each share becomes an object with its nonce as a JSON integer and the two digests as the hex
    // text given.
    for (const LocalSignShare& share : shares) {
        JsonValue item(JsonValue::OBJECT);
        item.set("nonce", JsonValue(share.nonce));
        item.set("pow", JsonValue(share.powHex));
        item.set("signature", JsonValue(share.signatureHex));
        list.pushBack(std::move(item));
    }
    JsonValue request(JsonValue::OBJECT);
    request.set("finished", JsonValue(false));
    request.set("job", JsonValue(jobId));
    request.set("shares", std::move(list));
    return request;
}

std::string readLocalSignSeed(const JsonValue& reply) {
    // The protocol is checked before the seed is read, so a reply for the other mode fails with
    // "unexpected pool work" even when it has no seed.
    if (stringMember(reply, "protocol") != kLocalSignProtocol) {
        unexpectedWork();
    }
    return stringMember(reply, "seed");
}

std::array<unsigned char, 32> decodePoolSeed(const std::string& seedText) {
    // Needed because the length test below lets zero characters through: 0 is even and not above
    // 64.
    if (seedText.empty()) {
        throw std::runtime_error("bad seed from pool");
    }
    // Checked here so that the line names the member, not the hex decoder.
    if (seedText.size() % 2 != 0 || seedText.size() > 2 * 32) {
        throw std::runtime_error("pool reply \"seed\" is not 1 to 32 bytes in hex (" +
                                 std::to_string(seedText.size()) + " characters)");
    }
    if (seedText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw std::runtime_error(
            "pool reply \"seed\" is not hex (a character other than 0-9, "
            "a-f, A-F)");
    }
    // The buffer starts zeroed, so a seed shorter than 32 bytes fills it from the start: 62 hex
    // characters set bytes 0 to 30 and leave byte 31 at 0.
    std::array<unsigned char, 32> seed{};
    Common::fromHex(seedText, seed.data(), seed.size());
    return seed;
}

void readLocalSignJob(const JsonValue& reply, LocalSignWork& work) {
    work.jobId = stringMember(reply, "job");
    work.count = integerMember(reply, "count");
    work.nonceOffset = integerMember(reply, "nonce_offset");
    work.start = integerMember(reply, "start");
    work.difficulty = integerMember(reply, "difficulty");
    const std::string& blobHex = stringMember(reply, "hashing_blob");

    work.blob.clear();
    // The tests run left to right, so the blob is known to hold 4 bytes before the unsigned
    // blob.size() - 4 is taken, which would otherwise wrap. The 4 bytes at nonceOffset must lie
    // inside the blob: with a 76-byte blob, offset 72 passes and 73 fails.
    if (!Common::fromHex(blobHex, work.blob) || work.nonceOffset < 0 || work.blob.size() < 4 ||
        static_cast<uint64_t>(work.nonceOffset) > work.blob.size() - 4) {
        throw std::runtime_error("bad hashing blob");
    }
    if (work.count < 1 || work.start < 0 || work.difficulty < 1) {
        unexpectedWork();
    }
    // The range end (start + count) must stay a valid signed 64-bit nonce.
    if (work.count > std::numeric_limits<int64_t>::max() - work.start) {
        unexpectedWork();
    }
    // height is read only after the job checks, so a reply with a bad range and no height reports
    // the range.
    work.height = integerMember(reply, "height");
}

LocalSignWork parseLocalSignWork(const JsonValue& reply) {
    LocalSignWork work;
    work.seed = readLocalSignSeed(reply);
    readLocalSignJob(reply, work);
    return work;
}

uint64_t readLocalSignAccepted(const JsonValue& reply) {
    const int64_t accepted = integerMember(reply, "accepted");
    // Clamped rather than rejected: a negative accepted count reads as 0.
    return accepted < 0 ? 0 : static_cast<uint64_t>(accepted);
}

JsonValue buildPresignedBaseRequest(uint32_t count, const std::string& address,
                                    const std::string& worker) {
    JsonValue request(JsonValue::OBJECT);
    request.set("address", JsonValue(address));
    request.set("count", JsonValue(static_cast<int64_t>(count)));
    request.set("encoding", JsonValue("packed"));
    request.set("worker", JsonValue(worker));
    return request;
}

JsonValue buildPresignedWorkRequest(const JsonValue& baseRequest, const std::string& requestId) {
    // A copy, so the base request built once per run never gains a request_id and serves every
    // later call.
    JsonValue request = baseRequest;
    request.set("request_id", JsonValue(requestId));
    return request;
}

std::string takePresignedRecords(JsonValue& reply, int64_t requestedCount) {
    if (stringMember(reply, "protocol") != kPresignedProtocol) {
        unexpectedWork();
    }
    const int64_t count = integerMember(reply, "count");
    // Any other count is refused, even a smaller one, because the record length check below is
    // made against this count.
    if (count != requestedCount) {
        unexpectedWork();
    }
    // Everything the run reads from the reply once the batch is hashed is checked now, so that
    // a bad reply costs no hashing.
    readPresignedBatchTerms(reply);
    // Only presence is checked; the value is echoed back unchanged in the share body.
    member(reply, "job");
    readReplyMilliseconds(reply, "server_ms");

    std::string records;
    // packed_work is moved out rather than copied, which is why the reply is taken by non-const
    // reference; the Base64 "work" member is read only when packed_work is absent.
    if (reply.contains("packed_work")) {
        records = std::move(reply["packed_work"].getString());
    } else {
        records = Common::base64Decode(stringMember(reply, "work"));
    }
    // count is positive only if the pool says so; a negative count can never match a length.
    if (count < 0 || records.size() / kWorkRecordSize != static_cast<uint64_t>(count) ||
        records.size() % kWorkRecordSize != 0) {
        throw std::runtime_error("invalid work records");
    }
    // Both members are dropped whichever one was present, so the reply that is kept no longer
    // holds the record bytes.
    reply.erase("packed_work");
    reply.erase("work");
    return records;
}

PresignedBatchTerms readPresignedBatchTerms(const JsonValue& reply) {
    PresignedBatchTerms terms;
    terms.difficulty = integerMember(reply, "difficulty");
    if (terms.difficulty <= 0) {
        unexpectedWork();
    }
    terms.height = integerMember(reply, "height");
    return terms;
}

double readReplyMilliseconds(const JsonValue& reply, const std::string& name) {
    // Unlike member(), an absent value or a reply that is not an object is no error here; the
    // duration reads as 0.
    if (!reply.isObject() || !reply.contains(name)) {
        return 0.0;
    }
    const JsonValue& value = reply[name];
    if (!value.isNumber()) {
        wrongType(name, "a number");
    }
    return value.getNumber();
}

JsonValue buildPresignedShareRequest(const JsonValue& job,
                                     const std::vector<PresignedShare>& shares) {
    JsonValue list(JsonValue::ARRAY);
    for (const PresignedShare& share : shares) {
        JsonValue item(JsonValue::OBJECT);
        item.set("index", JsonValue(static_cast<int64_t>(share.index)));
        item.set("pow", JsonValue(share.powHex));
        list.pushBack(std::move(item));
    }
    JsonValue request(JsonValue::OBJECT);
    // finished is true here, while the local-sign share body sends false.
    request.set("finished", JsonValue(true));
    // Copied as received, of whatever JSON type the pool gave.
    request.set("job", job);
    request.set("shares", std::move(list));
    return request;
}

JsonValue buildReleaseBody(const JsonValue& job) {
    // The same body with no shares, so a released batch is also marked finished.
    return buildPresignedShareRequest(job, {});
}

ShareTally tallyPresignedShareReply(const JsonValue& reply, uint64_t sent) {
    ShareTally tally;
    // Compared as unsigned, so a negative count is larger than anything sent.
    const auto accepted = static_cast<uint64_t>(integerMember(reply, "accepted"));
    if (accepted > sent) {
        throw std::runtime_error("invalid pool acknowledgement");
    }
    tally.accepted = accepted;
    if (stringMember(reply, "status") == "stale") {
        // The accepted count is still kept on a stale reply, and every sent share is counted stale
        // besides.
        tally.stale = sent;
        return tally;
    }
    const uint64_t judged = arrayMember(reply, "results").size();
    if (judged < accepted || judged > sent) {
        throw std::runtime_error("invalid pool share results");
    }
    // With sent 10, accepted 6 and 8 results: 2 rejected and 2 stale, the shares without a result
    // counting as stale.
    tally.rejected = judged - accepted;
    tally.stale = sent - judged;
    return tally;
}

}  // namespace Tavrin
