#include "pool/pool_messages.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "common/string_tools.h"

using Common::JsonValue;

namespace Tavrin {

namespace {

std::atomic<uint64_t> requestSequence{0};

[[noreturn]] void unexpectedWork() {
    throw std::runtime_error("unexpected pool work");
}

}  // namespace

std::string nextRequestId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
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
    if (reply["protocol"].getString() != kLocalSignProtocol) {
        unexpectedWork();
    }
    return reply["seed"].getString();
}

std::array<unsigned char, 32> decodePoolSeed(const std::string& seedText) {
    if (seedText.empty()) {
        throw std::runtime_error("bad seed from pool");
    }
    std::array<unsigned char, 32> seed{};
    Common::fromHex(seedText, seed.data(), seed.size());
    return seed;
}

void readLocalSignJob(const JsonValue& reply, LocalSignWork& work) {
    work.jobId = reply["job"].getString();
    work.count = reply["count"].getInteger();
    work.nonceOffset = reply["nonce_offset"].getInteger();
    work.start = reply["start"].getInteger();
    work.difficulty = reply["difficulty"].getInteger();
    const std::string& blobHex = reply["hashing_blob"].getString();

    work.blob.clear();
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
    work.height = reply["height"].getInteger();
}

LocalSignWork parseLocalSignWork(const JsonValue& reply) {
    LocalSignWork work;
    work.seed = readLocalSignSeed(reply);
    readLocalSignJob(reply, work);
    return work;
}

uint64_t readLocalSignAccepted(const JsonValue& reply) {
    const int64_t accepted = reply["accepted"].getInteger();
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
    JsonValue request = baseRequest;
    request.set("request_id", JsonValue(requestId));
    return request;
}

std::string takePresignedRecords(JsonValue& reply, int64_t requestedCount) {
    if (reply["protocol"].getString() != kPresignedProtocol) {
        unexpectedWork();
    }
    const int64_t count = reply["count"].getInteger();
    if (count != requestedCount) {
        unexpectedWork();
    }
    if (reply["difficulty"].getInteger() <= 0) {
        unexpectedWork();
    }
    std::string records;
    if (reply.contains("packed_work")) {
        records = std::move(reply["packed_work"].getString());
    } else {
        records = Common::base64Decode(reply["work"].getString());
    }
    // count is positive only if the pool says so; a negative count can never match a length.
    if (count < 0 || records.size() / kWorkRecordSize != static_cast<uint64_t>(count) ||
        records.size() % kWorkRecordSize != 0) {
        throw std::runtime_error("invalid work records");
    }
    reply.erase("packed_work");
    reply.erase("work");
    return records;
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
    request.set("finished", JsonValue(true));
    request.set("job", job);
    request.set("shares", std::move(list));
    return request;
}

JsonValue buildReleaseBody(const JsonValue& job) {
    return buildPresignedShareRequest(job, {});
}

ShareTally tallyPresignedShareReply(const JsonValue& reply, uint64_t sent) {
    ShareTally tally;
    // Compared as unsigned, so a negative count is larger than anything sent.
    const auto accepted = static_cast<uint64_t>(reply["accepted"].getInteger());
    if (accepted > sent) {
        throw std::runtime_error("invalid pool acknowledgement");
    }
    tally.accepted = accepted;
    if (reply["status"].getString() == "stale") {
        tally.stale = sent;
        return tally;
    }
    const uint64_t judged = reply["results"].getArray().size();
    if (judged < accepted || judged > sent) {
        throw std::runtime_error("invalid pool share results");
    }
    tally.rejected = judged - accepted;
    tally.stale = sent - judged;
    return tally;
}

}  // namespace Tavrin
