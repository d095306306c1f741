/*
 * Checks how a presigned batch acknowledgement is added to share totals, and which hashes become
 * presigned shares. applyPresignedAcknowledgement reads "accepted", "status" and "results" from a
 * JSON reply, given how many shares were sent, returns the accepted count and adds to a
 * ShareTally, or throws with a message and leaves the totals as they were. collectPresignedShares
 * looks at a range of hashes, keeps those meeting a difficulty, and numbers each kept share from
 * the start of that range.
 */
#include "mining/presigned/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/string_tools.h"

using namespace Mining;
using namespace Tavrin;

namespace {

struct AckCase {
    const char* name;
    std::string reply;
    uint32_t shareCount;
    // With status "ok", rejected is the length of results minus accepted and stale is the rest of
    // the batch: accepted 3 of results [1,2,3,4] with 5 sent gives 3, 1 and 1.
    uint64_t accepted, rejected, stale;  // added to the totals
    std::string failure;                 // message instead of the totals
};

// Lets googletest print a failing case by its name instead of its bytes.
void PrintTo(const AckCase& value, std::ostream* out) {
    *out << value.name;
}

class PresignedAcknowledgement : public ::testing::TestWithParam<AckCase> {};

TEST_P(PresignedAcknowledgement, AddsToTheTotalsOrRefusesTheReply) {
    const AckCase& c = GetParam();
    // Start from earlier totals so that a refused reply is seen to change nothing.
    ShareTally totals{10, 20, 30};
    const Common::JsonValue reply = Common::JsonValue::fromString(c.reply);
    if (!c.failure.empty()) {
        try {
            applyPresignedAcknowledgement(reply, c.shareCount, totals);
            FAIL() << "reply accepted";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.failure);
        }
        EXPECT_EQ(totals.accepted, 10u);
        EXPECT_EQ(totals.rejected, 20u);
        EXPECT_EQ(totals.stale, 30u);
        return;
    }
    EXPECT_EQ(applyPresignedAcknowledgement(reply, c.shareCount, totals), c.accepted);
    EXPECT_EQ(totals.accepted, 10 + c.accepted);
    EXPECT_EQ(totals.rejected, 20 + c.rejected);
    EXPECT_EQ(totals.stale, 30 + c.stale);
}

// The name generator turns each case's name into the test name, so the names must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, PresignedAcknowledgement,
    ::testing::Values(
        AckCase{"oneOfEach", R"({"accepted":1,"results":[1,2],"status":"ok"})", 3, 1, 1, 1, ""},
        AckCase{"threeOfFive", R"({"accepted":3,"results":[1,2,3,4],"status":"ok"})", 5, 3, 1, 1,
                ""},
        AckCase{"allAccepted", R"({"accepted":5,"results":[1,2,3,4,5],"status":"ok"})", 5, 5, 0, 0,
                ""},
        AckCase{"emptyBatch", R"({"accepted":0,"results":[],"status":"ok"})", 0, 0, 0, 0, ""},
        AckCase{"staleNeedsNoResults", R"({"accepted":2,"status":"stale"})", 5, 2, 0, 5, ""},
        AckCase{"staleIgnoresResults", R"({"accepted":0,"results":"x","status":"stale"})", 5, 0, 0,
                5, ""},
        AckCase{"moreAcceptedThanSent", R"({"accepted":6,"results":[],"status":"ok"})", 5, 0, 0, 0,
                "invalid pool acknowledgement"},
        AckCase{"negativeAccepted", R"({"accepted":-1,"results":[],"status":"ok"})", 5, 0, 0, 0,
                "invalid pool acknowledgement"},
        AckCase{"staleStillChecksAccepted", R"({"accepted":6,"status":"stale"})", 5, 0, 0, 0,
                "invalid pool acknowledgement"},
        AckCase{"fewerResultsThanAccepted", R"({"accepted":2,"results":[1],"status":"ok"})", 3, 0,
                0, 0, "invalid pool share results"},
        AckCase{"moreResultsThanSent", R"({"accepted":0,"results":[1,2,3,4],"status":"ok"})", 3, 0,
                0, 0, "invalid pool share results"},
        AckCase{"resultsNotAnArray", R"({"accepted":0,"results":{},"status":"ok"})", 3, 0, 0, 0,
                R"(pool reply "results" is not an array)"},
        AckCase{"acceptedNotAnInteger", R"({"accepted":1.0,"results":[1],"status":"ok"})", 3, 0, 0,
                0, R"(pool reply "accepted" is not an integer)"}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return info.param.name; });

// Each reply lacks one member, and the message names it.
TEST(PresignedAcknowledgement, MissingMembersAreRefusedByName) {
    ShareTally totals;
    struct Case {
        const char* reply;
        const char* message;
    };
    for (const Case& c :
         {Case{R"({"results":[],"status":"ok"})", R"(pool reply has no "accepted")"},
          Case{R"({"accepted":0,"results":[]})", R"(pool reply has no "status")"},
          Case{R"({"accepted":0,"status":"ok"})", R"(pool reply has no "results")"}}) {
        try {
            applyPresignedAcknowledgement(Common::JsonValue::fromString(c.reply), 2, totals);
            ADD_FAILURE() << "reply accepted: " << c.reply;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.reply;
        }
    }
    // The sum stays zero, so none of the refused replies added anything.
    EXPECT_EQ(totals.accepted + totals.rejected + totals.stale, 0u);
}

// Fills all bytes with one value and may then set the byte at index 31 alone, the last of the 32
// that make the 64 hex digits checked below.
Crypto::Hash hashWith(unsigned char fill, int lastByte = -1) {
    Crypto::Hash hash;
    hash.fill(fill);
    if (lastByte >= 0) {
        hash[31] = static_cast<unsigned char>(lastByte);
    }
    return hash;
}

TEST(PresignedShares, KeepsTheHashesThatMeetTheDifficultyInRecordOrder) {
    // 0: zero (meets every difficulty); 1: all ones (only difficulty 1); 2: 2^248 (up to 255).
    const std::vector<Crypto::Hash> hashes = {hashWith(0), hashWith(0xFF), hashWith(0, 1),
                                              hashWith(0)};
    struct Case {
        std::size_t first, count;
        uint64_t difficulty;
        std::vector<uint32_t> indexes;
    };
    for (const Case& c :
         {Case{0, 4, 1, {0, 1, 2, 3}}, Case{0, 4, 255, {0, 2, 3}}, Case{0, 4, 256, {0, 3}},
          Case{1, 2, 255, {1}}, Case{1, 1, 2, {}}, Case{3, 1, ~0ull, {0}}, Case{4, 0, 1, {}}}) {
        // Indexes are relative to first: for first 1, count 2 and difficulty 255 the range is
        // hashes 1 and 2, only hash 2 meets it, and its index is 1.
        const std::vector<PresignedShare> shares =
            collectPresignedShares(hashes, c.first, c.count, c.difficulty);
        std::vector<uint32_t> indexes;
        for (const PresignedShare& share : shares) {
            indexes.push_back(share.index);
            const Crypto::Hash& hash = hashes[c.first + share.index];
            EXPECT_EQ(share.powHex, Common::toHex(hash.data(), hash.size()));
            EXPECT_EQ(share.powHex.size(), 64u);
        }
        EXPECT_EQ(indexes, c.indexes) << "first " << c.first << " difficulty " << c.difficulty;
    }
    // A range from 3 of length 2 runs past the four hashes and throws instead of reading beyond
    // them.
    EXPECT_THROW(collectPresignedShares(hashes, 3, 2, 1), std::out_of_range);
}

}  // namespace
