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

const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A local-sign work reply that passes every check: 8-byte blob, nonce at offset 4.
JsonValue validLocalSignReply() {
    return JsonValue::fromString(
        R"({"count":4096,"difficulty":5,"hashing_blob":"0a0b0c0d00000000","height":42,)"
        R"("job":"j1","nonce_offset":4,"protocol":"qor-localsign-v3","seed":")" +
        kSeedHex + R"(","start":100})");
}

// Runs `action` and returns its error text ("" when it succeeds); a missing member reads
// "out_of_range", whatever text the standard library gives it.
std::string errorOf(const std::function<void()>& action) {
    return TestSupport::errorText<std::exception>([&] {
        try {
            action();
        } catch (const std::out_of_range&) {
            throw std::runtime_error("out_of_range");
        }
    });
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
        {"protocol missing", "protocol", JsonValue(), "out_of_range"},
        {"protocol not text", "protocol", JsonValue(int64_t{3}), "JsonValue type is not STRING"},
        {"seed not text", "seed", JsonValue(int64_t{1}), "JsonValue type is not STRING"},
        {"job missing", "job", JsonValue(), "out_of_range"},
        {"count real", "count", JsonValue(1.0), "JsonValue type is not INTEGER"},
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
        {"height missing", "height", JsonValue(), "out_of_range"},
        {"height text", "height", JsonValue("42"), "JsonValue type is not INTEGER"},
    };
    for (const Case& c : cases) {
        JsonValue reply = validLocalSignReply();
        if (c.value.isNil()) {
            reply.erase(c.member);
        } else {
            reply.set(c.member, c.value);
        }
        EXPECT_EQ(errorOf([&] { parseLocalSignWork(reply); }), c.message) << c.name;
    }
}

TEST(LocalSignWorkReply, BlobChecksComeBeforeRangeChecksAndEdgesAreExact) {
    JsonValue reply = validLocalSignReply();
    reply.set("hashing_blob", JsonValue("0a0b"));
    reply.set("count", JsonValue(int64_t{0}));
    reply.set("difficulty", JsonValue(int64_t{0}));
    EXPECT_EQ(errorOf([&] { parseLocalSignWork(reply); }), "bad hashing blob");

    // A blob of exactly nonce_offset + 4 bytes is accepted, also with upper-case hex, and the
    // last nonce of the range may be the largest signed value minus one.
    reply = validLocalSignReply();
    reply.set("hashing_blob", JsonValue("0A0B0C0DFFFFFFFF"));
    reply.set("start", JsonValue(std::numeric_limits<int64_t>::max() - 4096));
    const LocalSignWork work = parseLocalSignWork(reply);
    EXPECT_EQ(work.blob.size(), 8u);
    EXPECT_EQ(work.blob[7], 0xff);

    // The seed is only read here; a bad seed text fails when it is decoded, not before.
    reply.set("seed", JsonValue("not hex"));
    EXPECT_EQ(parseLocalSignWork(reply).seed, "not hex");
}

TEST(LocalSignWorkReply, SeedDecodingFillsAZeroedBufferFromTheStart) {
    const auto full = decodePoolSeed(kSeedHex);
    EXPECT_EQ(full[0], 0x00);
    EXPECT_EQ(full[1], 0x11);
    EXPECT_EQ(full[31], 0xff);

    const auto shortSeed = decodePoolSeed("aB");
    EXPECT_EQ(shortSeed[0], 0xab);
    EXPECT_TRUE(std::all_of(shortSeed.begin() + 1, shortSeed.end(),
                            [](unsigned char b) { return b == 0; }));

    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", "bad seed from pool"},
        {"abc", "fromHex: invalid string size"},
        {"zz", "fromHex: invalid character"},
        {kSeedHex + "00", "fromHex: invalid buffer size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { decodePoolSeed(c.text); }), c.message) << c.text;
    }
}

TEST(LocalSignWorkReply, ProtocolIsCheckedBeforeTheSeedIsRead) {
    JsonValue reply = validLocalSignReply();
    reply.erase("seed");
    EXPECT_EQ(errorOf([&] { readLocalSignSeed(reply); }), "out_of_range");
    reply.set("protocol", JsonValue("other"));
    EXPECT_EQ(errorOf([&] { readLocalSignSeed(reply); }), "unexpected pool work");
    // The job part alone does not look at protocol or seed.
    LocalSignWork work;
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
    EXPECT_EQ(
        buildLocalSignShareRequest("job-9", {{4294967296, signature, pow}, {7, signature, pow}})
            .toString(),
        R"({"finished":false,"job":"job-9","shares":[{"nonce":4294967296,"pow":")" + pow +
            R"(","signature":")" + signature + R"("},{"nonce":7,"pow":")" + pow +
            R"(","signature":")" + signature + R"("}]})");

    const JsonValue base = buildPresignedBaseRequest(512, "QOR1addr", "rig-1");
    EXPECT_EQ(base.toString(),
              R"({"address":"QOR1addr","count":512,"encoding":"packed","worker":"rig-1"})");
    EXPECT_EQ(
        buildPresignedWorkRequest(base, "5-6").toString(),
        R"({"address":"QOR1addr","count":512,"encoding":"packed","request_id":"5-6","worker":"rig-1"})");
    EXPECT_FALSE(base.contains("request_id"));

    // The job value is copied whatever its type.
    EXPECT_EQ(buildPresignedShareRequest(JsonValue(int64_t{17}), {{0, pow}, {3, pow}}).toString(),
              R"({"finished":true,"job":17,"shares":[{"index":0,"pow":")" + pow +
                  R"("},{"index":3,"pow":")" + pow + R"("}]})");
    EXPECT_EQ(buildReleaseBody(JsonValue::fromString(R"({"id":"x"})")).toString(),
              R"({"finished":true,"job":{"id":"x"},"shares":[]})");
}

TEST(RequestIds, AreTimeStampedAndUniqueAcrossThreads) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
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
            ASSERT_EQ(id.find_first_not_of("0123456789-"), std::string::npos) << id;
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
    EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, sequences.size());
}

std::string records(std::size_t count, char fill) {
    return std::string(count * kWorkRecordSize, fill);
}

JsonValue presignedReply(int64_t count) {
    JsonValue reply = JsonValue::fromString(
        R"({"difficulty":3,"height":9,"job":{"n":1},"protocol":"qor-presigned-v2","server_ms":1.5})");
    reply.set("count", JsonValue(count));
    return reply;
}

TEST(PresignedWorkReply, RecordsComeFromPackedBytesOrBase64AndAreRemoved) {
    JsonValue packed = presignedReply(2);
    packed.set("packed_work", JsonValue(records(2, '\x11')));
    packed.set("work", JsonValue("not used"));
    EXPECT_EQ(takePresignedRecords(packed, 2), records(2, '\x11'));
    EXPECT_FALSE(packed.contains("packed_work"));
    EXPECT_FALSE(packed.contains("work"));
    EXPECT_EQ(packed["job"].toString(), R"({"n":1})");
    EXPECT_EQ(packed["height"].getInteger(), 9);

    std::string bytes = records(3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    JsonValue json = presignedReply(3);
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
             r.set("count", JsonValue(int64_t{3}));
             r.erase("difficulty");
         },
         "unexpected pool work"},
        {"difficulty zero", [](JsonValue& r) { r.set("difficulty", JsonValue(int64_t{0})); },
         "unexpected pool work"},
        {"difficulty negative", [](JsonValue& r) { r.set("difficulty", JsonValue(int64_t{-2})); },
         "unexpected pool work"},
        {"difficulty real", [](JsonValue& r) { r.set("difficulty", JsonValue(2.0)); },
         "JsonValue type is not INTEGER"},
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
        {"no records at all", [](JsonValue&) {}, "out_of_range"},
        {"work not text", [](JsonValue& r) { r.set("work", JsonValue(int64_t{1})); },
         "JsonValue type is not STRING"},
    };
    for (const Case& c : cases) {
        JsonValue reply = presignedReply(2);
        c.edit(reply);
        EXPECT_EQ(errorOf([&] { takePresignedRecords(reply, 2); }), c.message) << c.name;
    }
}

TEST(PresignedShareReply, TalliesFollowAcceptedStatusAndResults) {
    struct Case {
        const char* reply;
        uint64_t sent;
        const char* message;  // nullptr: the tally below is expected
        ShareTally tally;
    };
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
        {R"({"accepted":0,"status":"ok"})", 3, "out_of_range", {}},
        {R"({"accepted":0,"results":{},"status":"ok"})", 3, "JsonValue type is not ARRAY", {}},
        {R"({"accepted":0,"results":[]})", 3, "out_of_range", {}},
        {R"({"results":[],"status":"ok"})", 3, "out_of_range", {}},
    };
    for (const Case& c : cases) {
        const JsonValue reply = JsonValue::fromString(c.reply);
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
    EXPECT_EQ(readLocalSignAccepted(JsonValue::fromString(R"({"accepted":5,"x":1})")), 5u);
    EXPECT_EQ(readLocalSignAccepted(JsonValue::fromString(R"({"accepted":-3})")), 0u);
    EXPECT_EQ(errorOf([] { readLocalSignAccepted(JsonValue::fromString(R"({"ok":1})")); }),
              "out_of_range");
    EXPECT_EQ(errorOf([] { readLocalSignAccepted(JsonValue::fromString(R"({"accepted":"2"})")); }),
              "JsonValue type is not INTEGER");
}

}  // namespace
