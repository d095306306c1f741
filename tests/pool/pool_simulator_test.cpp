/*
 * Tests the in-process pool simulator with the miner's own message builders and parsers.
 * Local-sign tests fetch a job, derive the mining key from its seed, sign and hash shares as the
 * miner does, and check how the simulator grades real, tampered, duplicate and concurrent shares.
 * Presigned tests hash the records of each batch and check acceptance, missed records, duplicates,
 * releases and stale replies. Server tests drive the /control endpoint and queued faults, checking
 * what reaches the connection or the bare HTTP client on the wire. Each test starts its own
 * simulator on loopback and finishes by checking its stats counters.
 */
#include "tools/pool_simulator/pool_simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/string_tools.h"
#include "identity/mining_key.h"
#include "pool/http_client.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"
#include "tests/support/wait_until.h"

using namespace Pow;
using namespace Identity;
using namespace Tavrin;

using Common::JsonValue;
using PoolSimulation::PoolSimulator;
using PoolSimulation::PoolSimulatorOptions;

namespace {

// The same fixed lowercase hex miner secret the executable test uses.
const std::string kSecret = "5f1bd810394bc8cd1c4d0a33e37351a7f144b32ddc62280eab306c488d5ee6af";

// Plain HTTP to the simulator's loopback port, with no CA file.
PoolConnection connectTo(const PoolSimulator& simulator) {
    return PoolConnection(false, "127.0.0.1", simulator.port(), "");
}

// A share made the way the miner makes it: nonce into the blob, header digest, signing
// message, ML-DSA-65 signature under the derived key, proof-of-work hash.
LocalSignShare mineShare(const LocalSignWork& work, const MiningKey& key, int64_t nonce) {
    // The low 32 bits of the nonce go into the copied blob little-endian at nonceOffset; nonce
    // 1003 (0x3EB) writes the bytes EB 03 00 00.
    std::vector<unsigned char> blob = work.blob;
    const auto low = static_cast<uint32_t>(nonce);
    for (int i = 0; i < 4; ++i) {
        blob[static_cast<std::size_t>(work.nonceOffset) + i] =
            static_cast<unsigned char>(low >> (8 * i));
    }
    const HeaderDigest header = headerDigest(blob.data(), blob.size());
    const HeaderDigest message = signingMessage(header);
    const Signature signature = signWork(key.signingSecretKey, message.data(), message.size());
    Crypto::Hash hash;
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(veltranePowerHash(header, signature.data(), signature.size(), hash));
    return {nonce, Common::toHex(signature.data(), signature.size()),
            Common::toHex(hash.data(), hash.size())};
}

// Flips the lowest bit of the hex digit at `position`.
std::string flipBit(std::string hex, std::size_t position) {
    const std::string digits = "0123456789abcdef";
    // XOR 1 on the digit's index flips its low bit, so '4' becomes '5' and 'f' becomes 'e'; the
    // character at position must be a lowercase hex digit.
    hex[position] = digits[digits.find(hex[position]) ^ 1];
    return hex;
}

LocalSignWork fetchLocalSignJob(PoolConnection& connection, const std::string& secret) {
    const JsonValue reply = connection.request(
        "/work", buildLocalSignWorkRequest("QOR1payout", "rig-1", 4096, nextRequestId(), secret));
    return parseLocalSignWork(reply);  // the miner's own checks
}

TEST(PoolSimulatorLocalSign, AcceptsARealShareAndRejectsEveryTamperedCopy) {
    PoolSimulatorOptions options;
    // With range 64 and start 1000, nonces 1000 through 1063 are inside the job and 1064 is the
    // first one outside it.
    options.settings.range = 64;
    options.settings.start = 1000;
    PoolSimulator simulator(options);
    PoolConnection connection = connectTo(simulator);

    const LocalSignWork work = fetchLocalSignJob(connection, kSecret);
    EXPECT_EQ(work.count, 64);
    EXPECT_EQ(work.start, 1000);
    // The default job has a 76-byte blob with its nonce at byte 39 and difficulty 1, so any
    // correctly signed and hashed nonce in range is a share.
    EXPECT_EQ(work.nonceOffset, 39);
    EXPECT_EQ(work.blob.size(), 76u);
    EXPECT_EQ(work.difficulty, 1);
    const MiningKey key = deriveMiningKey(decodePoolSeed(work.seed));

    const LocalSignShare good = mineShare(work, key, 1003);
    JsonValue reply = connection.request("/share", buildLocalSignShareRequest(work.jobId, {good}));
    EXPECT_EQ(readLocalSignAccepted(reply), 1u) << reply.toString();

    LocalSignShare badSignature = good;
    // Hex digit 1000 of the signature and the last of the 64 hash digits are flipped; the nonce
    // 1002 no longer matches the signature, so it reads as a bad signature.
    badSignature.signatureHex = flipBit(good.signatureHex, 1000);
    LocalSignShare badPow = good;
    badPow.powHex = flipBit(good.powHex, 63);
    LocalSignShare badNonce = good;
    badNonce.nonce = good.nonce ^ 1;
    LocalSignShare outOfRange = mineShare(work, key, 1064);
    reply = connection.request(
        "/share",
        buildLocalSignShareRequest(work.jobId, {good, badSignature, badPow, badNonce, outOfRange}));
    // Results come back in submission order, and the good share sent again is now a duplicate, so
    // nothing in this batch is accepted.
    EXPECT_EQ(readLocalSignAccepted(reply), 0u);
    EXPECT_EQ(
        reply["results"].toString(),
        R"(["duplicate","bad signature","pow mismatch","bad signature","nonce out of range"])");

    reply = connection.request("/share", buildLocalSignShareRequest("no-such-job", {good}));
    EXPECT_EQ(readLocalSignAccepted(reply), 0u);

    const JsonValue stats = simulator.stats();
    EXPECT_EQ(stats["accepted"].getInteger(), 1);
    EXPECT_EQ(stats["duplicates"].getInteger(), 1);
    // Five rejections: four from the tampered batch plus the unknown job, while the duplicate is
    // counted on its own.
    EXPECT_EQ(stats["rejected"].getInteger(), 5);
    EXPECT_EQ(stats["rejected_reasons"].toString(),
              R"({"bad signature":2,"nonce out of range":1,"pow mismatch":1,"unknown job":1})");
    EXPECT_EQ(stats["malformed_requests"].getInteger(), 0);
}

TEST(PoolSimulatorLocalSign, DifficultySeedsAndMalformedRequests) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection connection = connectTo(simulator);

    // A share that is valid in every way but its difficulty.
    simulator.control(JsonValue::fromString(R"({"settings":{"difficulty":4611686018427387904}})"));
    const LocalSignWork hard = fetchLocalSignJob(connection, kSecret);
    EXPECT_EQ(hard.difficulty, int64_t{1} << 62);
    const MiningKey key = deriveMiningKey(decodePoolSeed(hard.seed));
    const JsonValue reply = connection.request(
        "/share", buildLocalSignShareRequest(hard.jobId, {mineShare(hard, key, 5)}));
    EXPECT_EQ(reply["results"].toString(), R"(["low difficulty"])");

    // One seed per miner secret until the pool rotates it.
    const std::string otherSecret(64, 'a');
    // The same secret keeps its seed but gets a new job and blob; another secret gets its own
    // seed.
    const LocalSignWork again = fetchLocalSignJob(connection, kSecret);
    const LocalSignWork other = fetchLocalSignJob(connection, otherSecret);
    EXPECT_EQ(again.seed, hard.seed);
    EXPECT_NE(again.jobId, hard.jobId);
    EXPECT_NE(again.blob, hard.blob);
    EXPECT_NE(other.seed, hard.seed);
    // Rotating gives the secret a new seed, so three seeds are handed out in all and seed_epoch
    // moves to 1.
    simulator.control(JsonValue::fromString(R"({"new_seed":true})"));
    const LocalSignWork rotated = fetchLocalSignJob(connection, kSecret);
    EXPECT_NE(rotated.seed, hard.seed);

    // The simulator checks what the miner sends: an upper-case secret or an extra member is
    // refused.
    struct Case {
        const char* path;
        const char* body;
    };
    // The cases are an upper-case secret, an extra member, an empty share list, and a share
    // without a signature member.
    const Case cases[] = {
        {"/work", R"({"address":"a","count":1,"request_id":"1-1","secret":"AA","worker":"w"})"},
        {"/work",
         R"({"address":"a","count":1,"extra":1,"request_id":"1-1","secret":"aa","worker":"w"})"},
        {"/share", R"({"finished":false,"job":"ls-1","shares":[]})"},
        {"/share", R"({"finished":false,"job":"ls-1","shares":[{"nonce":1,"pow":"00"}]})"},
    };
    for (const Case& c : cases) {
        try {
            connection.request(c.path, JsonValue::fromString(c.body));
            ADD_FAILURE() << c.body;
        } catch (const PoolTransportError&) {
            ADD_FAILURE() << "a malformed request is not a transport fault: " << c.body;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("pool HTTP 400 malformed request: ", 0), 0u)
                << error.what();
        }
    }
    const JsonValue stats = simulator.stats();
    EXPECT_EQ(stats["malformed_requests"].getInteger(), 4);
    EXPECT_EQ(stats["seeds"].getInteger(), 3);
    EXPECT_EQ(stats["seed_epoch"].getInteger(), 1);
}

TEST(PoolSimulatorLocalSign, ConcurrentCopiesOfOneShareAreAcceptedOnce) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection setup = connectTo(simulator);
    const LocalSignWork work = fetchLocalSignJob(setup, kSecret);
    const MiningKey key = deriveMiningKey(decodePoolSeed(work.seed));
    const JsonValue body = buildLocalSignShareRequest(work.jobId, {mineShare(work, key, 77)});

    // Each thread uses its own connection to send the same share body and writes only its own slot
    // of accepted, so no lock is needed.
    constexpr int kSenders = 4;
    std::vector<uint64_t> accepted(kSenders, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            PoolConnection connection = connectTo(simulator);
            accepted[i] = readLocalSignAccepted(connection.request("/share", body));
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    // Across the four copies exactly one is accepted, and the other three count as duplicates.
    EXPECT_EQ(std::accumulate(accepted.begin(), accepted.end(), uint64_t{0}), 1u);
    const JsonValue stats = simulator.stats();
    EXPECT_EQ(stats["accepted"].getInteger(), 1);
    EXPECT_EQ(stats["duplicates"].getInteger(), kSenders - 1);
    EXPECT_EQ(stats["rejected"].getInteger(), 0);
}

std::vector<Crypto::Hash> hashRecords(const std::string& records) {
    // Each record is a header digest followed by a kSignatureSize signature; integer division
    // drops any bytes that do not form a whole record.
    std::vector<Crypto::Hash> hashes(records.size() / kWorkRecordSize);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        HeaderDigest header;
        const auto* record =
            reinterpret_cast<const unsigned char*>(records.data()) + i * kWorkRecordSize;
        std::memcpy(header.data(), record, header.size());
        EXPECT_TRUE(veltranePowerHash(header, record + header.size(), kSignatureSize, hashes[i]));
    }
    return hashes;
}

std::string hex(const Crypto::Hash& hash) {
    return Common::toHex(hash.data(), hash.size());
}

TEST(PoolSimulatorPresigned, ChecksEverySharedHashAndTracksBatches) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection connection = connectTo(simulator);
    const JsonValue base = buildPresignedBaseRequest(3, "QOR1payout", "rig-1");
    std::vector<std::string> ids;
    // Every fetch records its request id in ids, and count 3 matches the base request's batch
    // size.
    const auto fetch = [&](int64_t count = 3) {
        ids.push_back(nextRequestId());
        JsonValue reply = connection.request("/work", buildPresignedWorkRequest(base, ids.back()));
        EXPECT_TRUE(reply.contains("packed_work")) << "packed answers by default";
        std::string records = takePresignedRecords(reply, count);
        return std::make_pair(reply, records);
    };

    // Two batches in flight at once.
    auto [first, firstRecords] = fetch();
    auto [second, secondRecords] = fetch();
    EXPECT_NE(first["job"].toString(), second["job"].toString());
    EXPECT_NE(firstRecords, secondRecords);

    const std::vector<Crypto::Hash> hashes = hashRecords(firstRecords);
    JsonValue ack = connection.request(
        "/share",
        buildPresignedShareRequest(
            first["job"], {{0, hex(hashes[0])}, {1, hex(hashes[1])}, {2, hex(hashes[2])}}));
    ShareTally tally = tallyPresignedShareReply(ack, 3);
    EXPECT_EQ(tally.accepted, 3u);
    EXPECT_EQ(tally.rejected, 0u);
    EXPECT_EQ(tally.stale, 0u);

    // A wrong hash is rejected, a missing record is counted as missed (difficulty 1 makes every
    // record a share), a batch answered twice is refused.
    const std::vector<Crypto::Hash> secondHashes = hashRecords(secondRecords);
    // Record 1 is left out and so counts as missed, and record 2 carries a flipped hash digit, so
    // one share is accepted and one rejected.
    ack = connection.request(
        "/share",
        buildPresignedShareRequest(
            second["job"], {{0, hex(secondHashes[0])}, {2, flipBit(hex(secondHashes[2]), 10)}}));
    tally = tallyPresignedShareReply(ack, 2);
    EXPECT_EQ(tally.accepted, 1u);
    EXPECT_EQ(tally.rejected, 1u);
    // Answering the first batch again is refused as a duplicate, not graded share by share.
    ack = connection.request("/share",
                             buildPresignedShareRequest(first["job"], {{0, hex(hashes[0])}}));
    EXPECT_EQ(ack["status"].getString(), "duplicate");

    // A release, then a stale acknowledgement on demand.
    auto [third, thirdRecords] = fetch();
    // Released without an answer, the third batch counts in releases.
    connection.request("/share", buildReleaseBody(third["job"]));
    auto [fourth, fourthRecords] = fetch();
    // The stale fault applies to the next /share, so the fourth batch's one submitted entry comes
    // back stale.
    simulator.addFault(JsonValue::fromString(R"({"fault":"stale","path":"/share"})"));
    ack = connection.request("/share",
                             buildPresignedShareRequest(fourth["job"], {{1, hex(hashes[1])}}));
    tally = tallyPresignedShareReply(ack, 1);
    EXPECT_EQ(tally.stale, 1u);

    // JSON answers carry the records as Base64.
    simulator.control(JsonValue::fromString(R"({"settings":{"packed":false}})"));
    ids.push_back(nextRequestId());
    JsonValue json = connection.request("/work", buildPresignedWorkRequest(base, ids.back()));
    EXPECT_TRUE(json.contains("work"));
    EXPECT_FALSE(json.contains("packed_work"));
    EXPECT_EQ(takePresignedRecords(json, 3).size(), 3 * kWorkRecordSize);

    const JsonValue stats = simulator.stats();
    // Four accepted means three from the first batch and one from the second; the JSON batch
    // fetched last is never answered, so one batch stays in flight.
    EXPECT_EQ(stats["accepted"].getInteger(), 4);
    EXPECT_EQ(stats["rejected_reasons"].toString(), R"({"pow mismatch":1})");
    EXPECT_EQ(stats["missed"].getInteger(), 2);
    EXPECT_EQ(stats["stale"].getInteger(), 1);
    EXPECT_EQ(stats["releases"].getInteger(), 1);
    EXPECT_EQ(stats["duplicate_submissions"].getInteger(), 1);
    EXPECT_EQ(stats["batches_answered"].getInteger(), 4);
    EXPECT_EQ(stats["in_flight"].getInteger(), 1);
    EXPECT_EQ(stats["peak_in_flight"].getInteger(), 2);
    JsonValue expectedIds(JsonValue::ARRAY);
    for (const std::string& id : ids) {
        expectedIds.pushBack(JsonValue(id));
    }
    // request_ids lists every request id the simulator received, in the order they were sent.
    EXPECT_EQ(stats["request_ids"].toString(), expectedIds.toString());
}

TEST(PoolSimulatorServer, RefusesNonLoopbackAddressesAndBadControlRequests) {
    PoolSimulatorOptions wide;
    wide.bindAddress = "0.0.0.0";
    // Only loopback addresses may be bound; a wildcard address throws at construction.
    EXPECT_THROW(PoolSimulator{wide}, std::invalid_argument);

    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection connection = connectTo(simulator);
    // These are an unknown member, an unknown fault kind, difficulty 0, and a list whose second
    // fault names an unknown path.
    const char* bad[] = {
        R"({"bogus":1})",
        R"({"fault":"explode"})",
        R"({"settings":{"difficulty":0}})",
        R"({"faults":[{"fault":"delay","delay_ms":1},{"fault":"status","path":"/nowhere"}]})",
    };
    for (const char* body : bad) {
        EXPECT_THROW(connection.request("/control", JsonValue::fromString(body)),
                     std::runtime_error)
            << body;
    }
    // A refused request changed nothing.
    EXPECT_EQ(simulator.stats()["faults_pending"].getInteger(), 0);
    EXPECT_EQ(simulator.stats()["settings"]["difficulty"].getInteger(), 1);

    // A fault with times 2 and no path answers the next two requests, /work here, with 429 and is
    // then used up.
    EXPECT_TRUE(connection
                    .request("/control",
                             JsonValue::fromString(
                                 R"({"faults":[{"fault":"status","status":429,"times":2}]})"))["ok"]
                    .getBool());
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(connection.request("/work", JsonValue(JsonValue::OBJECT)), PoolTransportError);
    }
    EXPECT_EQ(simulator.stats()["faults_pending"].getInteger(), 0);
}

TEST(PoolSimulatorServer, NamedFaultsShowTheMinerWhatTheySay) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection connection = connectTo(simulator);
    const JsonValue request = buildLocalSignWorkRequest("QOR1payout", "rig-1", 512, "1-1", kSecret);
    struct Case {
        const char* fault;
        const char* outcome;  // "ok" or the error text the miner ends with
        bool connectedAfter;
    };
    // A status fault with no error text reads "busy"; connectedAfter is whether the connection
    // stays open after the reply.
    const Case cases[] = {
        {R"({"fault":"status","status":408})", "pool HTTP 408 busy", true},
        {R"({"fault":"status","status":404,"error":"gone"})", "pool HTTP 404 gone", true},
        {R"({"fault":"wrong_protocol"})", "unexpected pool work", true},
        {R"({"fault":"malformed_json"})",
         "pool HTTP 200 reply to /work is not JSON: Unable to parse: unexpected end of stream",
         true},
        {R"({"fault":"oversized"})", "oversized pool response", false},  // body left unread
        {R"({"fault":"close"})", "ok", false},
        {R"({"fault":"no_keep_alive"})", "ok", true},  // HTTP/1.1 keeps by default
        {R"({"fault":"delay","delay_ms":150})", "ok", true},
        {R"({"fault":"drop_before"})", "Failed to read HTTP response line", false},
        {R"({"fault":"drop_during"})", "Failed to read complete HTTP body", false},
        {R"({"fault":"stale","path":"/share"})", "ok", true},  // not for "/work"
        {R"({"fault":"cut_head"})", "Failed to read HTTP response headers", false},
        {R"({"fault":"cut_head","cut_at":20})", "Failed to read HTTP response headers", false},
        {R"({"fault":"cut_head","cut_at":3})", "Failed to read HTTP response line", false},
        {R"({"fault":"interim"})", "ok", true},
        {R"({"fault":"interim","status":103})", "ok", true},
        {R"({"fault":"slow","piece_bytes":64,"delay_ms":5})", "ok", true},
        {R"({"fault":"status","status":429,"retry_after":"3"})", "pool HTTP 429 busy", true},
    };
    for (const Case& c : cases) {
        simulator.addFault(JsonValue::fromString(c.fault));
        const auto started = std::chrono::steady_clock::now();
        std::string outcome = "ok";
        try {
            parseLocalSignWork(connection.request("/work", request));
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.fault;
        EXPECT_EQ(connection.isConnected(), c.connectedAfter) << c.fault;
        // Only the delay case checks elapsed time, since its reply must wait at least the 150 ms
        // asked for.
        if (std::string(c.fault).starts_with(R"({"fault":"delay")")) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
        }
    }
    // The stale fault never matched /work and is still pending, so it is cleared before the
    // counters are read.
    simulator.control(JsonValue::fromString(R"({"clear_faults":true})"));
    const JsonValue stats = simulator.stats();
    // Every fault but the stale one was applied, one to each of 18 requests; the seven registered
    // jobs match the seven cases that end "ok".
    EXPECT_EQ(stats["faults_applied"].getInteger(), 17);
    EXPECT_EQ(stats["faults_pending"].getInteger(), 0);
    EXPECT_EQ(stats["work_requests"].getInteger(), 18);
    // Jobs were registered only for the replies that reached the pool logic as real work.
    EXPECT_EQ(stats["local_sign_jobs"].getInteger(), 7);
}

// What the new faults put on the wire, read with the bare HTTP client.
TEST(PoolSimulatorServer, RetryAfterSlowAndCutHeadsOnTheWire) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    // The bare client shows status codes, headers and bodies directly, without the connection's
    // error handling.
    System::Dispatcher dispatcher;
    Tavrin::HttpClient client(dispatcher, "127.0.0.1", simulator.port());
    const JsonValue request = buildLocalSignWorkRequest("QOR1payout", "rig-1", 512, "1-1", kSecret);
    // Each post sends the same keep-alive POST to /work on the one client.
    const auto post = [&](Tavrin::HttpResponse& response) {
        Tavrin::HttpRequest http("POST", "/work");
        http.addHeader("Connection", "keep-alive");
        http.setBody(request.toString());
        client.request(http, response);
    };

    // Queued faults are applied in order, so the first post gets 503 and the second gets the raw
    // 429.
    simulator.addFault(
        JsonValue::fromString(R"({"fault":"status","status":503,"retry_after":"7"})"));
    simulator.addFault(
        JsonValue::fromString(R"({"fault":"raw","status":429,"body":"{}","retry_after":"2"})"));
    Tavrin::HttpResponse busy;
    post(busy);
    EXPECT_EQ(busy.getStatus(), 503);
    EXPECT_EQ(busy.getHeader("retry-after"), "7");
    Tavrin::HttpResponse limited;
    post(limited);
    EXPECT_EQ(limited.getStatus(), 429);
    EXPECT_EQ(limited.getHeader("retry-after"), "2");
    Tavrin::HttpResponse plain;
    post(plain);
    // With the queue empty, the third post is a normal reply without retry-after.
    EXPECT_FALSE(plain.hasHeader("retry-after"));

    // About 300 bytes in 32-byte pieces, 20 ms apart: at least 200 ms for the whole reply.
    simulator.addFault(JsonValue::fromString(R"({"fault":"slow","piece_bytes":32,"delay_ms":20})"));
    const auto started = std::chrono::steady_clock::now();
    Tavrin::HttpResponse slow;
    post(slow);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(slow.getStatus(), 200);
    // The slow reply is still a complete local-sign work reply.
    EXPECT_EQ(JsonValue::fromString(slow.getBody())["protocol"].getString(), "qor-localsign-v3");

    // A cut head never reaches the pool logic: no job is handed out for it.
    const int64_t jobs = simulator.stats()["local_sign_jobs"].getInteger();
    simulator.addFault(JsonValue::fromString(R"({"fault":"cut_head","cut_at":25})"));
    Tavrin::HttpResponse cut;
    EXPECT_THROW(post(cut), std::runtime_error);
    EXPECT_EQ(simulator.stats()["local_sign_jobs"].getInteger(), jobs);

    // Bad descriptions of the new kinds are refused as a whole.
    for (const char* bad :
         {R"({"fault":"interim","status":200})", R"({"fault":"cut_head","cut_at":-1})",
          R"({"fault":"slow","piece_bytes":0})",
          "{\"fault\":\"status\",\"retry_after\":\"1\r\nX: y\"}"}) {
        // Refused here: interim with status 200, a negative cut_at, zero piece_bytes, and a
        // retry_after holding a line break that would begin another header.
        EXPECT_THROW(simulator.addFault(JsonValue::fromString(bad)), std::runtime_error) << bad;
    }
}

// Error pages of any size, read whole with the bare HTTP client.
TEST(PoolSimulatorServer, StatusFaultsPadTheirErrorBodyToTheAskedSize) {
    // pad_bytes sets the size of the whole error body; {"error":"busy","pad":""} is 25 bytes, so
    // 5000 needs 4975 'p' characters and 25 leaves the pad empty.
    PoolSimulator simulator(PoolSimulatorOptions{});
    System::Dispatcher dispatcher;
    Tavrin::HttpClient client(dispatcher, "127.0.0.1", simulator.port());
    struct Case {
        const char* fault;
        std::size_t size;
    };
    const Case cases[] = {
        {R"({"fault":"status","status":500,"pad_bytes":5000})", 5000},
        {R"({"fault":"status","status":503,"pad_bytes":25})", 25},  // an empty pad
        // Smaller than the bare body: the body stays {"error":"busy"}.
        {R"({"fault":"status","status":503,"pad_bytes":3})", 16},
    };
    for (const Case& c : cases) {
        simulator.addFault(JsonValue::fromString(c.fault));
        Tavrin::HttpRequest http("POST", "/share");
        http.setBody("{}");
        Tavrin::HttpResponse response;
        client.request(http, response);
        ASSERT_EQ(response.getBody().size(), c.size) << c.fault;
        const JsonValue body = JsonValue::fromString(response.getBody());
        EXPECT_EQ(body["error"].getString(), "busy") << c.fault;
        // Only the 3-byte case lacks a pad member, because the 16-byte bare body is already
        // larger.
        if (body.contains("pad")) {
            EXPECT_EQ(body["pad"].getString(), std::string(c.size - 25, 'p')) << c.fault;
        }
    }
    for (const char* bad :
         {R"({"fault":"status","pad_bytes":-1})", R"({"fault":"status","pad_bytes":200000001})"}) {
        // pad_bytes of -1 and of 200000001 are both outside the accepted range.
        EXPECT_THROW(simulator.addFault(JsonValue::fromString(bad)), std::runtime_error) << bad;
    }
}

TEST(PoolSimulatorServer, HeldRequestsEndOnReleaseAndOnStop) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    // times 2 lets the one fault hold two /share requests in turn.
    simulator.addFault(JsonValue::fromString(R"({"fault":"hold","path":"/share","times":2})"));
    std::string firstOutcome;
    std::thread first([&] {
        PoolConnection connection = connectTo(simulator);
        try {
            connection.request("/share", JsonValue(JsonValue::OBJECT));
        } catch (const PoolTransportError& error) {
            firstOutcome = error.what();
        }
    });
    // Polls the simulator's held_requests counter until the first request is being held, or until
    // the 10000 bound runs out.
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return simulator.stats()["held_requests"].getInteger() >= 1; }, 10000))
        << "the first request was not held";
    // Releasing the held request closes it with no reply, so the client fails reading the response
    // line.
    simulator.control(JsonValue::fromString(R"({"release_held":true})"));
    first.join();
    EXPECT_EQ(firstOutcome, "Failed to read HTTP response line");

    std::string secondOutcome;
    std::thread second([&] {
        PoolConnection connection = connectTo(simulator);
        try {
            connection.request("/share", JsonValue(JsonValue::OBJECT));
        } catch (const PoolTransportError& error) {
            secondOutcome = error.what();
        }
    });
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return simulator.stats()["held_requests"].getInteger() >= 2; }, 10000))
        << "the second request was not held";
    // Stopping the simulator ends the second held request the same way release did.
    simulator.stop();
    second.join();
    EXPECT_EQ(secondOutcome, "Failed to read HTTP response line");
}

}  // namespace
