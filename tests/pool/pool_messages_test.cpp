/*
 * Checks the functions that read pool replies and build request bodies, with no network involved.
 * Most tests start from a reply that passes every check, change or remove one member, and compare
 * the error text returned by errorOf with the exact expected message. Several cases put two faults
 * together, so that the message that wins shows which check runs first. The request builders are
 * compared byte for byte with JSON whose keys are in byte order. Request ids are collected from
 * eight threads to check their time stamps, their per-thread order and that their numbers are
 * unique.
 */
#include "pool/pool_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pow/veltrane_power.h"
#include "tests/support/error_text.h"
#include "tools/pool_simulator/base64_encode.h"

using namespace Tavrin;

using Common::JsonValue;

namespace {

// 64 hex characters, i.e. 32 bytes, the most decodePoolSeed accepts; 66 characters are refused
// below.
const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A local-sign work reply that passes every check: 8-byte blob, nonce at offset 4.
JsonValue validLocalSignReply() {
    // The blob is 8 bytes and nonce_offset is 4, so a 4-byte nonce fits exactly at bytes 4 to 7.
    // The range runs from 100 for 4096 nonces.
    return JsonValue::fromString(
        R"({"count":4096,"difficulty":5,"hashing_blob":"0a0b0c0d00000000","height":42,)"
        R"("job":"j1","nonce_offset":4,"protocol":"qor-localsign-v3","seed":")" +
        kSeedHex + R"(","start":100})");
}

// Runs `action` and returns its error text ("" when it succeeds).
std::string errorOf(const std::function<void()>& action) {
    return TestSupport::errorText<std::exception>(action);
}

TEST(LocalSignWorkReply, ValidReplyIsReadCompletely) {
    const LocalSignWork work = parseLocalSignWork(validLocalSignReply());
    EXPECT_EQ(work.jobId, "j1");
    EXPECT_EQ(work.seed, kSeedHex);
    EXPECT_EQ(work.count, 4096);
    EXPECT_EQ(work.nonceOffset, 4);
    EXPECT_EQ(work.start, 100);
    EXPECT_EQ(work.difficulty, 5);
    EXPECT_EQ(work.blob, (std::vector<unsigned char>{0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 0}));
    EXPECT_EQ(work.height, 42);
}

TEST(LocalSignWorkReply, EveryCheckReportsItsMessageInOrder) {
    struct Case {
        const char* name;
        const char* member;
        JsonValue value;  // NIL removes the member
        const char* message;
    };
    const Case cases[] = {
        {"wrong protocol", "protocol", JsonValue("qor-presigned-v2"), "unexpected pool work"},
        {"protocol missing", "protocol", JsonValue(), R"(pool reply has no "protocol")"},
        {"protocol not text", "protocol", JsonValue(int64_t{3}),
         R"(pool reply "protocol" is not a string)"},
        {"seed missing", "seed", JsonValue(), R"(pool reply has no "seed")"},
        {"seed not text", "seed", JsonValue(int64_t{1}), R"(pool reply "seed" is not a string)"},
        {"job missing", "job", JsonValue(), R"(pool reply has no "job")"},
        {"job a number", "job", JsonValue(int64_t{7}), R"(pool reply "job" is not a string)"},
        {"count real", "count", JsonValue(1.0), R"(pool reply "count" is not an integer)"},
        {"count missing", "count", JsonValue(), R"(pool reply has no "count")"},
        {"nonce offset text", "nonce_offset", JsonValue("4"),
         R"(pool reply "nonce_offset" is not an integer)"},
        {"start missing", "start", JsonValue(), R"(pool reply has no "start")"},
        {"difficulty real", "difficulty", JsonValue(5.0),
         R"(pool reply "difficulty" is not an integer)"},
        {"blob missing", "hashing_blob", JsonValue(), R"(pool reply has no "hashing_blob")"},
        {"blob an array", "hashing_blob", JsonValue(JsonValue::ARRAY),
         R"(pool reply "hashing_blob" is not a string)"},
        {"odd blob", "hashing_blob", JsonValue("0a0b0c0d0000000"), "bad hashing blob"},
        {"non-hex blob", "hashing_blob", JsonValue("0a0b0c0d000000zz"), "bad hashing blob"},
        {"blob one byte short", "hashing_blob", JsonValue("0a0b0c0d000000"), "bad hashing blob"},
        {"empty blob", "hashing_blob", JsonValue(""), "bad hashing blob"},
        {"negative nonce offset", "nonce_offset", JsonValue(int64_t{-1}), "bad hashing blob"},
        {"huge nonce offset", "nonce_offset", JsonValue(std::numeric_limits<int64_t>::max()),
         "bad hashing blob"},
        {"count zero", "count", JsonValue(int64_t{0}), "unexpected pool work"},
        {"start negative", "start", JsonValue(int64_t{-1}), "unexpected pool work"},
        {"difficulty zero", "difficulty", JsonValue(int64_t{0}), "unexpected pool work"},
        {"range end past the largest nonce", "start",
         JsonValue(std::numeric_limits<int64_t>::max() - 4095), "unexpected pool work"},
        {"height missing", "height", JsonValue(), R"(pool reply has no "height")"},
        {"height text", "height", JsonValue("42"), R"(pool reply "height" is not an integer)"},
    };
    for (const Case& c : cases) {
        // Each case starts again from the valid reply, so exactly one member differs from it.
        JsonValue reply = validLocalSignReply();
        if (c.value.isNil()) {
            reply.erase(c.member);
        } else {
            reply.set(c.member, c.value);
        }
        // "blob one byte short" is 7 bytes, under nonce_offset 4 + 4. "huge nonce offset" is
        // refused as a bad blob, not as an overflow.
        EXPECT_EQ(errorOf([&] { parseLocalSignWork(reply); }), c.message) << c.name;
    }
}

TEST(LocalSignWorkReply, BlobChecksComeBeforeRangeChecksAndEdgesAreExact) {
    JsonValue reply = validLocalSignReply();
    reply.set("hashing_blob", JsonValue("0a0b"));
    reply.set("count", JsonValue(int64_t{0}));
    // Three faults at once: the blob message wins, so the blob is checked before count and
    // difficulty.
    reply.set("difficulty", JsonValue(int64_t{0}));
    EXPECT_EQ(errorOf([&] { parseLocalSignWork(reply); }), "bad hashing blob");

    // A blob of exactly nonce_offset + 4 bytes is accepted, also with upper-case hex, and the
    // last nonce of the range may be the largest signed value minus one.
    reply = validLocalSignReply();
    reply.set("hashing_blob", JsonValue("0A0B0C0DFFFFFFFF"));
    // With start max - 4096 and count 4096, the last nonce is max - 1, the largest accepted. The
    // blob is exactly 8 bytes.
    reply.set("start", JsonValue(std::numeric_limits<int64_t>::max() - 4096));
    const LocalSignWork work = parseLocalSignWork(reply);
    EXPECT_EQ(work.blob.size(), 8u);
    EXPECT_EQ(work.blob[7], 0xff);

    // The seed is only read here; a bad seed text fails when it is decoded, not before.
    reply.set("seed", JsonValue("not hex"));
    // parseLocalSignWork keeps the seed as text; only decodePoolSeed checks that it is hex.
    EXPECT_EQ(parseLocalSignWork(reply).seed, "not hex");
}

TEST(LocalSignWorkReply, SeedDecodingFillsAZeroedBufferFromTheStart) {
    const auto full = decodePoolSeed(kSeedHex);
    EXPECT_EQ(full[0], 0x00);
    EXPECT_EQ(full[1], 0x11);
    EXPECT_EQ(full[31], 0xff);

    // A one-byte seed in mixed case fills byte 0 with 0xab, and the rest of the buffer stays zero.
    const auto shortSeed = decodePoolSeed("aB");
    EXPECT_EQ(shortSeed[0], 0xab);
    EXPECT_TRUE(std::all_of(shortSeed.begin() + 1, shortSeed.end(),
                            [](unsigned char b) { return b == 0; }));

    struct Case {
        std::string text;
        const char* message;
    };
    // An empty text gets its own message. An odd length, a non-hex character and more than 32
    // bytes each name the member and the fault.
    const Case cases[] = {
        {"", "bad seed from pool"},
        // The member and its fault, not the hex decoder's words.
        {"abc", "pool reply \"seed\" is not 1 to 32 bytes in hex (3 characters)"},
        {"zz", "pool reply \"seed\" is not hex (a character other than 0-9, a-f, A-F)"},
        {kSeedHex + "00", "pool reply \"seed\" is not 1 to 32 bytes in hex (66 characters)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { decodePoolSeed(c.text); }), c.message) << c.text;
    }
}

TEST(LocalSignWorkReply, ProtocolIsCheckedBeforeTheSeedIsRead) {
    JsonValue reply = validLocalSignReply();
    reply.erase("seed");
    // With the protocol valid, the missing seed is reported.
    EXPECT_EQ(errorOf([&] { readLocalSignSeed(reply); }), R"(pool reply has no "seed")");
    reply.set("protocol", JsonValue("other"));
    // With the protocol also wrong, the protocol message wins, although the seed is still missing.
    EXPECT_EQ(errorOf([&] { readLocalSignSeed(reply); }), "unexpected pool work");
    // The job part alone does not look at protocol or seed.
    LocalSignWork work;
    // readLocalSignJob fills only the job part and succeeds even though the protocol and the seed
    // are both bad.
    readLocalSignJob(reply, work);
    EXPECT_EQ(work.jobId, "j1");
}

TEST(RequestBodies, AreWrittenByteForByteWithKeysInByteOrder) {
    const std::string secret(64, 'e');
    EXPECT_EQ(buildLocalSignWorkRequest("QOR1addr", "rig-1", 65536, "17-3", secret).toString(),
              R"({"address":"QOR1addr","count":65536,"request_id":"17-3","secret":")" + secret +
                  R"(","worker":"rig-1"})");

    const std::string signature(2 * Pow::kSignatureSize, 'a');
    const std::string pow(64, 'b');
    // The nonce 4294967296 needs more than 32 bits and is written as a plain integer. Every share
    // object gets its keys in byte order.
    EXPECT_EQ(
        buildLocalSignShareRequest("job-9", {{4294967296, signature, pow}, {7, signature, pow}})
            .toString(),
        R"({"finished":false,"job":"job-9","shares":[{"nonce":4294967296,"pow":")" + pow +
            R"(","signature":")" + signature + R"("},{"nonce":7,"pow":")" + pow +
            R"(","signature":")" + signature + R"("}]})");

    const JsonValue base = buildPresignedBaseRequest(512, "QOR1addr", "rig-1");
    EXPECT_EQ(base.toString(),
              R"({"address":"QOR1addr","count":512,"encoding":"packed","worker":"rig-1"})");
    // buildPresignedWorkRequest adds request_id to a copy of the base; the base itself is left
    // unchanged, as the next check shows.
    EXPECT_EQ(
        buildPresignedWorkRequest(base, "5-6").toString(),
        R"({"address":"QOR1addr","count":512,"encoding":"packed","request_id":"5-6","worker":"rig-1"})");
    EXPECT_FALSE(base.contains("request_id"));

    // The job value is copied whatever its type.
    EXPECT_EQ(buildPresignedShareRequest(JsonValue(int64_t{17}), {{0, pow}, {3, pow}}).toString(),
              R"({"finished":true,"job":17,"shares":[{"index":0,"pow":")" + pow +
                  R"("},{"index":3,"pow":")" + pow + R"("}]})");
    // A release body is a finished report with no shares, carrying the job value unchanged, here
    // an object.
    EXPECT_EQ(buildReleaseBody(JsonValue::fromString(R"({"id":"x"})")).toString(),
              R"({"finished":true,"job":{"id":"x"},"shares":[]})");
}

TEST(RequestIds, AreTimeStampedAndUniqueAcrossThreads) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // 8 threads × 2000 ids = 16000 ids, enough for concurrent calls to collide if the counter were
    // not shared correctly.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only to its own vector, so collecting the ids needs no lock.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(nextRequestId());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    std::set<uint64_t> sequences;
    for (const auto& list : ids) {
        uint64_t previous = 0;
        for (const std::string& id : list) {
            const auto dash = id.find('-');
            ASSERT_NE(dash, std::string::npos) << id;
            // An id has the form "<stamp>-<sequence>", with only digits and a dash.
            ASSERT_EQ(id.find_first_not_of("0123456789-"), std::string::npos) << id;
            // The stamp is nanoseconds since the epoch on the system clock, so it must lie between
            // the two readings taken around the threads.
            const int64_t stamp = std::stoll(id.substr(0, dash));
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            const uint64_t sequence = std::stoull(id.substr(dash + 1));
            EXPECT_GT(sequence, previous) << "sequence must grow within one thread";
            previous = sequence;
            sequences.insert(sequence);
        }
    }
    // Every id has its own number, and the numbers were handed out without gaps.
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // With 16000 distinct numbers, max - min + 1 == 16000 holds only when no number in between was
    // skipped.
    EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, sequences.size());
}

std::string records(std::size_t count, char fill) {
    // count whole records: count × kWorkRecordSize bytes, all set to `fill`.
    return std::string(count * kWorkRecordSize, fill);
}

JsonValue presignedReply(int64_t count) {
    // A presigned reply with no record member; each test adds "packed_work" or "work" itself.
    JsonValue reply = JsonValue::fromString(
        R"({"difficulty":3,"height":9,"job":{"n":1},"protocol":"qor-presigned-v2","server_ms":1.5})");
    reply.set("count", JsonValue(count));
    return reply;
}

TEST(PresignedWorkReply, RecordsComeFromPackedBytesOrBase64AndAreRemoved) {
    JsonValue packed = presignedReply(2);
    packed.set("packed_work", JsonValue(records(2, '\x11')));
    // When both members are present, the packed bytes are the ones returned, and both members are
    // removed.
    packed.set("work", JsonValue("not used"));
    EXPECT_EQ(takePresignedRecords(packed, 2), records(2, '\x11'));
    EXPECT_FALSE(packed.contains("packed_work"));
    EXPECT_FALSE(packed.contains("work"));
    // The other members are left as they were.
    EXPECT_EQ(packed["job"].toString(), R"({"n":1})");
    EXPECT_EQ(packed["height"].getInteger(), 9);

    std::string bytes = records(3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    JsonValue json = presignedReply(3);
    // The base64 form decodes to the same bytes, and "work" is removed after the read.
    json.set("work", JsonValue(PoolSimulation::base64Encode(bytes)));
    EXPECT_EQ(takePresignedRecords(json, 3), bytes);
    EXPECT_FALSE(json.contains("work"));
    EXPECT_DOUBLE_EQ(json["server_ms"].getReal(), 1.5);
}

TEST(PresignedWorkReply, EveryCheckReportsItsMessage) {
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {"wrong protocol", [](JsonValue& r) { r.set("protocol", JsonValue("qor-localsign-v3")); },
         "unexpected pool work"},
        {"count differs", [](JsonValue& r) { r.set("count", JsonValue(int64_t{3})); },
         "unexpected pool work"},
        {"count differs, difficulty not read",
         [](JsonValue& r) {
             // A count mismatch is reported even with difficulty missing, so count is compared
             // before difficulty is read.
             r.set("count", JsonValue(int64_t{3}));
             r.erase("difficulty");
         },
         "unexpected pool work"},
        {"difficulty zero", [](JsonValue& r) { r.set("difficulty", JsonValue(int64_t{0})); },
         "unexpected pool work"},
        {"difficulty negative", [](JsonValue& r) { r.set("difficulty", JsonValue(int64_t{-2})); },
         "unexpected pool work"},
        {"difficulty real", [](JsonValue& r) { r.set("difficulty", JsonValue(2.0)); },
         R"(pool reply "difficulty" is not an integer)"},
        {"difficulty missing", [](JsonValue& r) { r.erase("difficulty"); },
         R"(pool reply has no "difficulty")"},
        {"protocol missing", [](JsonValue& r) { r.erase("protocol"); },
         R"(pool reply has no "protocol")"},
        {"count text", [](JsonValue& r) { r.set("count", JsonValue("2")); },
         R"(pool reply "count" is not an integer)"},
        // What the run reads after hashing is checked before: a bad batch costs no hashing.
        {"height missing", [](JsonValue& r) { r.erase("height"); },
         R"(pool reply has no "height")"},
        {"height real", [](JsonValue& r) { r.set("height", JsonValue(9.0)); },
         R"(pool reply "height" is not an integer)"},
        {"height text", [](JsonValue& r) { r.set("height", JsonValue("9")); },
         R"(pool reply "height" is not an integer)"},
        {"job missing", [](JsonValue& r) { r.erase("job"); }, R"(pool reply has no "job")"},
        {"server_ms text", [](JsonValue& r) { r.set("server_ms", JsonValue("1.5")); },
         R"(pool reply "server_ms" is not a number)"},
        {"difficulty zero before height missing",
         [](JsonValue& r) {
             // A difficulty of zero wins over the missing height, so difficulty's range is checked
             // before height is read.
             r.set("difficulty", JsonValue(int64_t{0}));
             r.erase("height");
         },
         "unexpected pool work"},
        {"one byte short",
         [](JsonValue& r) { r.set("packed_work", JsonValue(records(2, 'a').substr(1))); },
         "invalid work records"},
        {"one byte over",
         [](JsonValue& r) { r.set("packed_work", JsonValue(records(2, 'a') + "b")); },
         "invalid work records"},
        {"one record instead of two",
         [](JsonValue& r) { r.set("packed_work", JsonValue(records(1, 'a'))); },
         "invalid work records"},
        {"base64 of the wrong length",
         [](JsonValue& r) {
             r.set("work", JsonValue(PoolSimulation::base64Encode(records(1, 'a'))));
         },
         "invalid work records"},
        {"no records at all", [](JsonValue&) {}, R"(pool reply has no "work")"},
        {"work not text", [](JsonValue& r) { r.set("work", JsonValue(int64_t{1})); },
         R"(pool reply "work" is not a string)"},
    };
    for (const Case& c : cases) {
        // Each case expects 2 records and matches the reply's count of 2 unless the edit changes
        // it.
        JsonValue reply = presignedReply(2);
        c.edit(reply);
        EXPECT_EQ(errorOf([&] { takePresignedRecords(reply, 2); }), c.message) << c.name;
    }
}

TEST(PresignedWorkReply, TermsAndDurationsAreReadAsTheArrivalCheckAcceptedThem) {
    JsonValue reply = presignedReply(1);
    reply.set("packed_work", JsonValue(records(1, 'a')));
    // A pool may write a duration as an integer.
    reply.set("server_ms", JsonValue(int64_t{12}));
    // takePresignedRecords runs first, as after arrival; the terms are then read from what is left
    // of the reply.
    ASSERT_EQ(takePresignedRecords(reply, 1).size(), kWorkRecordSize);
    const PresignedBatchTerms terms = readPresignedBatchTerms(reply);
    EXPECT_EQ(terms.difficulty, 3);
    EXPECT_EQ(terms.height, 9);
    // An integer duration is read as its value in milliseconds, and a real one as it is.
    EXPECT_DOUBLE_EQ(readReplyMilliseconds(reply, "server_ms"), 12.0);
    reply.set("server_ms", JsonValue(0.75));
    EXPECT_DOUBLE_EQ(readReplyMilliseconds(reply, "server_ms"), 0.75);
    // "server_ms" is optional, and so are the transport's stamps for this reader.
    reply.erase("server_ms");
    // A missing member reads as 0, for "server_ms" and for the transport's stamps alike.
    EXPECT_DOUBLE_EQ(readReplyMilliseconds(reply, "server_ms"), 0.0);
    EXPECT_DOUBLE_EQ(readReplyMilliseconds(reply, "http_ms"), 0.0);
    reply.set("json_ms", JsonValue(true));
    EXPECT_EQ(errorOf([&] { readReplyMilliseconds(reply, "json_ms"); }),
              R"(pool reply "json_ms" is not a number)");
}

TEST(PresignedShareReply, TalliesFollowAcceptedStatusAndResults) {
    struct Case {
        const char* reply;
        uint64_t sent;
        const char* message;  // nullptr: the tally below is expected
        ShareTally tally;
    };
    // The tally is {accepted, rejected, stale}. In the first case, 1 of 2 results is accepted, so
    // 1 is rejected, and 3 sent − 2 results = 1 is stale. In the second case, results [0,0,0,0]
    // give the same split with 3 of 4 accepted, so only the number of results counts. With status
    // "stale", no results are needed: 5 sent gives {2, 0, 5}.
    const Case cases[] = {
        {R"({"accepted":1,"results":[1,1],"status":"ok"})", 3, nullptr, {1, 1, 1}},
        {R"({"accepted":3,"results":[0,0,0,0],"status":"ok"})", 5, nullptr, {3, 1, 1}},
        {R"({"accepted":2,"status":"stale"})", 5, nullptr, {2, 0, 5}},
        {R"({"accepted":0,"results":[],"status":"ok"})", 0, nullptr, {0, 0, 0}},
        {R"({"accepted":5,"results":[1,2,3,4,5],"status":"ok"})", 5, nullptr, {5, 0, 0}},
        {R"({"accepted":6,"results":[1,2,3,4,5,6],"status":"ok"})",
         5,
         "invalid pool acknowledgement",
         {}},
        {R"({"accepted":-1,"status":"stale"})", 5, "invalid pool acknowledgement", {}},
        {R"({"accepted":2,"results":[1],"status":"ok"})", 3, "invalid pool share results", {}},
        {R"({"accepted":0,"results":[1,2,3,4],"status":"ok"})",
         3,
         "invalid pool share results",
         {}},
        {R"({"accepted":0,"status":"ok"})", 3, R"(pool reply has no "results")", {}},
        {R"({"accepted":0,"results":{},"status":"ok"})",
         3,
         R"(pool reply "results" is not an array)",
         {}},
        {R"({"accepted":0,"results":[]})", 3, R"(pool reply has no "status")", {}},
        {R"({"accepted":0,"results":[],"status":1})",
         3,
         R"(pool reply "status" is not a string)",
         {}},
        {R"({"results":[],"status":"ok"})", 3, R"(pool reply has no "accepted")", {}},
        {R"({"accepted":"0","results":[],"status":"ok"})",
         3,
         R"(pool reply "accepted" is not an integer)",
         {}},
        {R"([{"accepted":0}])", 3, "pool reply is not a JSON object", {}},
    };
    for (const Case& c : cases) {
        const JsonValue reply = JsonValue::fromString(c.reply);
        // Error cases compare only the message and skip the tally checks.
        if (c.message != nullptr) {
            EXPECT_EQ(errorOf([&] { tallyPresignedShareReply(reply, c.sent); }), c.message)
                << c.reply;
            continue;
        }
        const ShareTally tally = tallyPresignedShareReply(reply, c.sent);
        EXPECT_EQ(tally.accepted, c.tally.accepted) << c.reply;
        EXPECT_EQ(tally.rejected, c.tally.rejected) << c.reply;
        EXPECT_EQ(tally.stale, c.tally.stale) << c.reply;
    }
}

TEST(LocalSignShareReply, AcceptedCountIsReadAndNegativeCountsAsZero) {
    // Extra members are ignored, and a negative count reads as 0 rather than failing.
    EXPECT_EQ(readLocalSignAccepted(JsonValue::fromString(R"({"accepted":5,"x":1})")), 5u);
    EXPECT_EQ(readLocalSignAccepted(JsonValue::fromString(R"({"accepted":-3})")), 0u);
    EXPECT_EQ(errorOf([] { readLocalSignAccepted(JsonValue::fromString(R"({"ok":1})")); }),
              R"(pool reply has no "accepted")");
    EXPECT_EQ(errorOf([] { readLocalSignAccepted(JsonValue::fromString(R"({"accepted":"2"})")); }),
              R"(pool reply "accepted" is not an integer)");
    EXPECT_EQ(errorOf([] { readLocalSignAccepted(JsonValue::fromString("[]")); }),
              "pool reply is not a JSON object");
}

}  // namespace
