/*
 * Checks the plain reference yespower against the recorded checkpoints of one traced run and
 * against recorded injection examples. A suite fixture runs yespowerReferenceHash once on the
 * self-test vector with N 4096 and r 32, collecting a YespowerTrace. Each fixture test then
 * compares one stage of that trace: key derivation, the S-box run, the first smix pass, and the
 * second pass together with the HMAC inputs and the output. A separate test calls referenceInject
 * directly on zero blocks and checks both the returned words and which block words it wrote.
 */
#include "pow/yespower_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pow/self_test.h"
#include "pow/yespower_constants.h"
#include "pow_test_support.h"

using namespace Pow;

using PowTest::bytes;
using PowTest::hex;
using PowTest::sha256Hex;
using PowTest::traceVectors;

namespace {

// Builds the memory string from the self-test signature followed by the bytes 80 00 00, the same
// layout yespower_test builds for this vector.
std::vector<unsigned char> selfTestMemory() {
    std::vector<unsigned char> memory = knownVector().signature;
    memory.push_back(0x80);
    memory.push_back(0x00);
    memory.push_back(0x00);
    return memory;
}

// Returns the hex of the 64 bytes starting at offset. The caller must make sure the area holds at
// least offset + 64 bytes, since nothing here checks it.
std::string first64(const std::vector<unsigned char>& area, std::size_t offset) {
    return hex(area.data() + offset, 64);
}

// One traced run of the self-test vector, shared by the checkpoint tests below.
class ReferenceTrace : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, and every test below reads the trace, y_ and
    // result_ it leaves behind.
    static void SetUpTestSuite() {
        const auto header = knownVector().headerDigest;
        const auto memory = selfTestMemory();
        const auto pers = bytes(traceVectors()["parameters"]["personalisation"].getString());
        // The trace is allocated here and freed in TearDownTestSuite.
        trace_ = new YespowerTrace;
        const YespowerParams params{4096, 32, pers.data(), pers.size()};
        result_ =
            yespowerReferenceHash(header.data(), header.size(), params, memory.data(), y_, trace_);
    }
    static void TearDownTestSuite() {
        delete trace_;
        trace_ = nullptr;
    }

    static const Common::JsonValue& checkpoints() { return traceVectors()["checkpoints"]; }
    static std::string text(const Common::JsonValue& v) { return v.getString(); }

    // Compares a phase's call counts at its start and after it, then its recorded injections pair
    // by pair. The size check is an ASSERT, so the loop never indexes past the shorter list.
    static void expectPhase(const YespowerPhaseTrace& phase, const Common::JsonValue& expected) {
        EXPECT_EQ(phase.callCountAtStart, uint64_t(expected["c_at_start"].getInteger()));
        EXPECT_EQ(phase.callCountAfter, uint64_t(expected["c_after"].getInteger()));
        const auto& injections = expected["first_injections"].getArray();
        ASSERT_EQ(phase.firstInjections.size(), injections.size());
        for (std::size_t i = 0; i < injections.size(); ++i) {
            EXPECT_EQ(phase.firstInjections[i].first, uint32_t(injections[i][0].getInteger()));
            EXPECT_EQ(phase.firstInjections[i].second, uint32_t(injections[i][1].getInteger()));
        }
    }

    static inline YespowerTrace* trace_ = nullptr;
    // Stays -1 until SetUpTestSuite stores the hash's return code, and only KeyDerivation asserts
    // that it is 0.
    static inline int result_ = -1;
    static inline unsigned char y_[32] = {};
};

TEST_F(ReferenceTrace, KeyDerivation) {
    ASSERT_EQ(result_, 0);
    EXPECT_EQ(hex(trace_->g), text(checkpoints()["G_blake256_of_header_digest"]));
    EXPECT_EQ(hex(trace_->bAfterPbkdf2), text(checkpoints()["B_after_pbkdf2_natural"]));
}

TEST_F(ReferenceTrace, SboxRun) {
    const auto& expected = checkpoints()["sbox_run"];
    // phases[0] is the S-box run, phases[1] the first smix pass and phases[2] the second pass,
    // matching the checkpoint keys each test reads.
    expectPhase(trace_->phases[0], expected);
    EXPECT_EQ(sha256Hex(trace_->sAreaAfterSboxRun), text(expected["S_area_sha256_stored"]));
    EXPECT_EQ(first64(trace_->sAreaAfterSboxRun, 0), text(expected["S_area_first64_stored"]));
    EXPECT_EQ(hex(trace_->bAfterSboxRun), text(expected["B_natural"]));
    EXPECT_EQ(sha256Hex(trace_->bAfterSboxRun), text(expected["B_sha256_natural"]));
}

TEST_F(ReferenceTrace, MainSmix1) {
    const auto& expected = checkpoints()["main_smix1"];
    expectPhase(trace_->phases[1], expected);
    // Compares the 64 bytes starting at byte 128 of the prefill state.
    EXPECT_EQ(hex(trace_->xAfterPrefill.data() + 128, 64),
              text(expected["prefill_subblock2_first64_natural"]));
    EXPECT_EQ(sha256Hex(trace_->xAfterPrefill), text(expected["prefill_X_sha256_natural"]));
    EXPECT_EQ(trace_->wAfterPrefill, std::size_t(expected["w_after_prefill"].getInteger()));
    // Checks entries 0 to 3 and the last of the 4096 entries. Each entry spans 4096 bytes, which
    // is 128 * r for r = 32.
    for (int entry : {0, 1, 2, 3, 4095}) {
        const std::string key = "V_" + std::to_string(entry) + "_first64_stored";
        EXPECT_EQ(first64(trace_->tableAfterSmix1, std::size_t(entry) * 4096), text(expected[key]))
            << key;
    }
    EXPECT_EQ(sha256Hex(trace_->tableAfterSmix1), text(expected["V_table_sha256_stored"]));
    EXPECT_EQ(sha256Hex(trace_->sAreaAfterSmix1), text(expected["S_area_sha256_stored"]));
    const auto& offsets = expected["S_box_offsets_S0_S1_S2"];
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trace_->sboxOffsetsAfterSmix1[i], std::size_t(offsets[i].getInteger()));
    }
    EXPECT_EQ(trace_->wAfterSmix1, std::size_t(expected["w_after"].getInteger()));
    EXPECT_EQ(first64(trace_->bAfterSmix1, 0), text(expected["X_first64_natural"]));
    EXPECT_EQ(sha256Hex(trace_->bAfterSmix1), text(expected["B_sha256_natural"]));
}

TEST_F(ReferenceTrace, Smix2AndResult) {
    const auto& expected = checkpoints()["smix2"];
    expectPhase(trace_->phases[2], expected);
    EXPECT_EQ(first64(trace_->bAfterSmix2, 0), text(expected["X_first64_natural"]));
    EXPECT_EQ(sha256Hex(trace_->bAfterSmix2), text(expected["B_sha256_natural"]));
    EXPECT_EQ(sha256Hex(trace_->tableAfterSmix2), text(expected["V_table_sha256_stored"]));
    EXPECT_EQ(sha256Hex(trace_->sAreaAfterSmix2), text(expected["S_area_sha256_stored"]));
    EXPECT_EQ(trace_->wAfterSmix2, std::size_t(expected["w_after"].getInteger()));
    EXPECT_EQ(hex(trace_->hmacKey), text(checkpoints()["hmac_key_natural"]));
    EXPECT_EQ(hex(trace_->hmacMessage), text(checkpoints()["hmac_message"]));
    EXPECT_EQ(hex(y_, 32), text(checkpoints()["yespower_y"]));
}

// The injection examples: an all-zero block, c = 0, b = 0, memory chunk 0 = 01 02 .. 08.
TEST(ReferenceInjection, Examples) {
    const auto& checks = traceVectors()["helper_checks"];
    // Only the first eight bytes of the memory string are 01 to 08; the rest is zero.
    unsigned char memory[kYespowerMemorySize] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        uint32_t r;
        uint32_t phase;
        const Common::JsonValue& expected;
    };
    // The two cases are r 32 with phase 1 and r 1 with phase 0, both at c = 0 and b = 0.
    const Case cases[] = {{32, 1, checks["injection_example_r32_phase1_w1_w2"]},
                          {1, 0, checks["injection_example_r1_phase0_w1_w2"]}};
    for (const auto& c : cases) {
        // The block is 32 * r words, all zero, so any nonzero word afterwards was written by
        // referenceInject.
        std::vector<uint32_t> block(32 * c.r, 0);
        const auto [w1, w2] = referenceInject(block.data(), c.r, c.phase, 0, 0, memory);
        EXPECT_EQ(w1, uint32_t(c.expected[0].getInteger())) << "r " << c.r;
        EXPECT_EQ(w2, uint32_t(c.expected[1].getInteger())) << "r " << c.r;
        // Exactly the two targeted natural words changed, in stored positions.
        std::size_t changed = 0;
        for (uint32_t word : block) {
            changed += word != 0;
        }
        EXPECT_EQ(changed, 2u);
        if (c.r == 32) {
            auto natural = [&](uint32_t w) {
                // Words sit in groups of 16, and within a group storedPosition maps a natural
                // index to its stored slot. For example, natural word 383 is group 23 at
                // storedPosition(15), and word 606 is group 37 at storedPosition(14).
                return block[(w / 16) * 16 + storedPosition(w % 16)];
            };
            unsigned char first[4];
            unsigned char second[4];
            const uint32_t a = natural(383);
            const uint32_t b = natural(606);
            // memcpy keeps each word's in-memory byte order, and the expected hex strings are
            // compared in that order.
            std::memcpy(first, &a, 4);
            std::memcpy(second, &b, 4);
            EXPECT_EQ(hex(first, 4), checks["injection_example_r32_natural_word_383"].getString());
            EXPECT_EQ(hex(second, 4), checks["injection_example_r32_natural_word_606"].getString());
        }
    }
}

}  // namespace
