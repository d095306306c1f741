/*
 * Tests the Veltrane proof-of-work entry points against computations made outside them and against
 * fixed vectors. The domain-tagged SHAKE256 digests are recomputed through OpenSSL. The self-test
 * vector's final step is rebuilt from the traced yespower output. The full hash is then checked on
 * both store paths, with wrong signature sizes, after single-bit input changes and from two
 * threads at once. The pair call is compared with two single hashes in both orders, and
 * meetsDifficulty is cross-checked against a separate 32-bit-limb multiplication, on edge cases
 * and on pseudo-random values near the 2^256 boundary.
 */
#include "pow/veltrane_power.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/yespower.h"
#include "pow_test_support.h"

using namespace Pow;

using PowTest::bytes;
using PowTest::hex;
using PowTest::traceVectors;

namespace {

// SHAKE256 through OpenSSL, independent of the code under test.
std::vector<unsigned char> opensslShake256(const std::string& tag,
                                           const std::vector<unsigned char>& data,
                                           std::size_t outSize) {
    // The caller chooses the output length because SHAKE256 is an extendable-output function, so
    // the 64-byte and 32-byte digests below come from the same construction.
    std::vector<unsigned char> out(outSize);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The tag and the data are absorbed back to back with no separator or length prefix, so the
    // digest is SHAKE256(tag || data). Any failed step, including a null context, frees the
    // context and throws instead of returning a partly filled buffer.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, tag.data(), tag.size()) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("OpenSSL SHAKE256 failed");
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(VeltranePower, DigestsUseTheirDomainTags) {
    // The empty, one-byte and 76-byte blobs cover zero length, a single byte and a longer input.
    const std::vector<unsigned char> blobs[] = {{}, {0x01}, std::vector<unsigned char>(76, 0xAB)};
    for (const auto& blob : blobs) {
        const HeaderDigest header = headerDigest(blob.data(), blob.size());
        EXPECT_EQ(hex(header), hex(opensslShake256("VeltranePower/v2/header", blob, 64)))
            << blob.size() << "-byte blob";
        // signingMessage takes the 64-byte header digest, so the expected value hashes exactly
        // those bytes under the sign tag, chaining the two tagged digests.
        const std::vector<unsigned char> headerBytes(header.begin(), header.end());
        EXPECT_EQ(hex(signingMessage(header)),
                  hex(opensslShake256("VeltranePower/v2/sign", headerBytes, 64)));
    }
}

TEST(VeltranePower, SelfTestVectorOnBothStorePaths) {
    const KnownVector vector = knownVector();
    // The checkpoints come from the same shared trace vectors that the yespower reference tests
    // read.
    const auto& checkpoints = traceVectors()["checkpoints"];
    // The final step on its own: SHAKE256("VeltranePower/v2/final" || H || y).
    std::vector<unsigned char> finalInput(vector.headerDigest.begin(), vector.headerDigest.end());
    const auto y = bytes(checkpoints["yespower_y"].getString());
    finalInput.insert(finalInput.end(), y.begin(), y.end());
    // ASSERT stops the test here if the vector's own final step disagrees, so a later mismatch
    // points at veltranePowerHash and not at the vector data.
    ASSERT_EQ(hex(opensslShake256("VeltranePower/v2/final", finalInput, 32)),
              checkpoints["final_hash"].getString());

    for (int path : {0, 1}) {
        // StorePath selects store path 0 or 1 for the scope of one iteration, and both paths must
        // give the same hash.
        PowTest::StorePath storePath(path);
        Crypto::Hash hash{};
        ASSERT_TRUE(veltranePowerHash(vector.headerDigest, vector.signature, hash));
        EXPECT_EQ(hex(hash), hex(vector.expectedHash)) << "non-temporal " << path;
        // The known vector's expectedHash and the traced final_hash must also agree with each
        // other.
        EXPECT_EQ(hex(hash), checkpoints["final_hash"].getString());
    }
}

TEST(VeltranePower, RefusesSignaturesOfTheWrongSizeWithoutTouchingTheOutput) {
    const KnownVector vector = knownVector();
    std::vector<unsigned char> longer = vector.signature;
    longer.push_back(0);
    struct Case {
        const char* name;
        const unsigned char* data;
        std::size_t size;
    };
    // The cases are one byte short, one byte long, a null pointer with the right length, and a
    // zero length with a valid pointer, and every one must be refused.
    const Case cases[] = {{"3308 bytes", vector.signature.data(), kSignatureSize - 1},
                          {"3310 bytes", longer.data(), longer.size()},
                          {"null", nullptr, kSignatureSize},
                          {"empty", vector.signature.data(), 0}};
    for (const auto& c : cases) {
        Crypto::Hash hash;
        // The 0x5A fill marks the output. After a refused call it must still be all 0x5A, which
        // shows the output is written only when the call succeeds.
        hash.fill(0x5A);
        EXPECT_FALSE(veltranePowerHash(vector.headerDigest, c.data, c.size, hash)) << c.name;
        Crypto::Hash untouched;
        untouched.fill(0x5A);
        EXPECT_EQ(hash, untouched) << c.name;
    }
}

TEST(VeltranePower, EveryInputBitMatters) {
    KnownVector vector = knownVector();
    Crypto::Hash original;
    ASSERT_TRUE(veltranePowerHash(vector.headerDigest, vector.signature, original));
    Crypto::Hash changed;
    // Flipping one bit in the signature must give a different hash.
    vector.signature[1234] ^= 0x10;
    ASSERT_TRUE(veltranePowerHash(vector.headerDigest, vector.signature, changed));
    EXPECT_NE(hex(changed), hex(original));
    // The signature flip is undone first, so the second comparison changes only the last header
    // byte.
    vector.signature[1234] ^= 0x10;
    vector.headerDigest[63] ^= 0x01;
    ASSERT_TRUE(veltranePowerHash(vector.headerDigest, vector.signature, changed));
    EXPECT_NE(hex(changed), hex(original));
}

TEST(VeltranePower, TwoThreadsHashingAtOnce) {
    const KnownVector vector = knownVector();
    Crypto::Hash results[2];
    bool ok[2] = {false, false};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // Each thread hashes twice, so the second call runs in the region the first call set up
        // for that thread. The thread then frees that region with releaseHashMemory, and both
        // threads must still produce the known hash.
        threads[t] = std::thread([&, t] {
            ok[t] = veltranePowerHash(vector.headerDigest, vector.signature, results[t]) &&
                    veltranePowerHash(vector.headerDigest, vector.signature, results[t]);
            releaseHashMemory();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 2; ++t) {
        EXPECT_TRUE(ok[t]);
        EXPECT_EQ(hex(results[t]), hex(vector.expectedHash)) << "thread " << t;
    }
}

// The two-input call gives each work item exactly its single hash, whichever position it takes;
// the items differ in header and signature.
TEST(VeltranePowerPair, EachResultEqualsItsSingleHash) {
    const KnownVector vector = knownVector();
    HeaderDigest otherHeader = vector.headerDigest;
    otherHeader[5] ^= 0x40;
    std::vector<unsigned char> otherSignature = vector.signature;
    otherSignature[2000] ^= 0x02;
    Crypto::Hash otherSingle{};
    ASSERT_TRUE(veltranePowerHash(otherHeader, otherSignature, otherSingle));
    // The two work items must hash differently; otherwise a pair call that swapped its outputs
    // would still pass.
    ASSERT_NE(otherSingle, vector.expectedHash);

    const PowWork known{vector.headerDigest, vector.signature.data(), vector.signature.size()};
    const PowWork other{otherHeader, otherSignature.data(), otherSignature.size()};
    for (int path : {0, 1}) {
        PowTest::StorePath storePath(path);
        Crypto::Hash first{};
        Crypto::Hash second{};
        ASSERT_TRUE(veltranePowerHashPair(known, other, first, second));
        EXPECT_EQ(hex(first), hex(vector.expectedHash)) << "non-temporal " << path;
        EXPECT_EQ(hex(second), hex(otherSingle)) << "non-temporal " << path;
        // Swapping the arguments must swap the results, which shows that a work item's position in
        // the pair does not affect its hash.
        ASSERT_TRUE(veltranePowerHashPair(other, known, first, second));
        EXPECT_EQ(hex(first), hex(otherSingle)) << "non-temporal " << path;
        EXPECT_EQ(hex(second), hex(vector.expectedHash)) << "non-temporal " << path;
    }
}

TEST(VeltranePowerPair, RefusesABadSignatureInEitherPositionWithoutTouchingTheOutputs) {
    const KnownVector vector = knownVector();
    const PowWork good{vector.headerDigest, vector.signature.data(), vector.signature.size()};
    const PowWork shortSignature{vector.headerDigest, vector.signature.data(), kSignatureSize - 1};
    const PowWork nullSignature{vector.headerDigest, nullptr, kSignatureSize};
    struct Case {
        const char* name;
        const PowWork* first;
        const PowWork* second;
    };
    // A bad signature in either slot fails the whole call, and neither output is written, not even
    // the good item's.
    const Case cases[] = {{"first 3308 bytes", &shortSignature, &good},
                          {"second 3308 bytes", &good, &shortSignature},
                          {"second null", &good, &nullSignature}};
    for (const auto& c : cases) {
        Crypto::Hash first;
        Crypto::Hash second;
        first.fill(0x5A);
        second.fill(0x5A);
        EXPECT_FALSE(veltranePowerHashPair(*c.first, *c.second, first, second)) << c.name;
        Crypto::Hash untouched;
        untouched.fill(0x5A);
        EXPECT_EQ(first, untouched) << c.name;
        EXPECT_EQ(second, untouched) << c.name;
    }
}

// Packs four 64-bit words into the 32-byte hash in little-endian order with h0 lowest. Word w
// fills bytes 8w to 8w+7, least significant byte first, so h3 holds the top 64 bits of the 256-bit
// value.
Crypto::Hash hashFromWords(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3) {
    Crypto::Hash hash;
    const uint64_t words[4] = {h0, h1, h2, h3};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 8; ++b) {
            hash[8 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
        }
    }
    return hash;
}

// h * D < 2^256 computed with 32-bit limbs, independent of the 128-bit products under test.
bool productFits(const Crypto::Hash& hash, uint64_t difficulty) {
    // Reads the hash as eight little-endian 32-bit limbs, with h[0] least significant.
    uint32_t h[8];
    for (int i = 0; i < 8; ++i) {
        h[i] = uint32_t(hash[4 * i]) | (uint32_t(hash[4 * i + 1]) << 8) |
               (uint32_t(hash[4 * i + 2]) << 16) | (uint32_t(hash[4 * i + 3]) << 24);
    }
    const uint32_t d[2] = {uint32_t(difficulty), uint32_t(difficulty >> 32)};
    // A 256-bit by 64-bit product needs at most 320 bits, so ten 32-bit limbs hold it without
    // loss.
    uint64_t product[10] = {};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 2; ++j) {
            // Each partial product is below 2^64. Its low half is added at limb i+j, and the high
            // half plus any overflow of that limb carries upward until nothing is left.
            uint64_t carry = uint64_t(h[i]) * d[j];
            for (int k = i + j; carry != 0 && k < 10; ++k) {
                const uint64_t sum = product[k] + (carry & 0xFFFFFFFF);
                product[k] = sum & 0xFFFFFFFF;
                carry = (carry >> 32) + (sum >> 32);
            }
        }
    }
    // The product is below 2^256 exactly when limbs 8 and 9 are zero. For example, an all-ones
    // hash times D 2 gives 2^257 - 2, limb 8 becomes 1, and the result is false.
    return product[8] == 0 && product[9] == 0;
}

TEST(MeetsDifficulty, EdgeCases) {
    const Crypto::Hash zero{};
    Crypto::Hash ones;
    ones.fill(0xFF);
    Crypto::Hash twoTo248{};
    // Byte 31 is the most significant byte, so this hash is 2^248. Times 255 it stays below 2^256;
    // times 256 it equals 2^256 and fails.
    twoTo248[31] = 0x01;
    const uint64_t max = UINT64_MAX;
    const Crypto::Hash third = hashFromWords(0x5555555555555555, 0x5555555555555555,
                                             0x5555555555555555, 0x5555555555555555);
    const Crypto::Hash thirdPlusOne = hashFromWords(0x5555555555555556, 0x5555555555555555,
                                                    0x5555555555555555, 0x5555555555555555);
    struct Case {
        const char* name;
        Crypto::Hash hash;
        uint64_t difficulty;
        bool expected;
    };
    // D 0 makes the product zero, so any hash meets it, and the zero hash meets every D. An
    // all-ones hash fits only for D 0 or 1.
    const Case cases[] = {
        {"zero, D 0", zero, 0, true},
        {"zero, D 1", zero, 1, true},
        {"zero, D max", zero, max, true},
        {"ones, D 0", ones, 0, true},
        {"ones, D 1", ones, 1, true},
        {"ones, D 2", ones, 2, false},
        {"ones, D max", ones, max, false},
        {"2^248, D 1", twoTo248, 1, true},
        {"2^248, D 255", twoTo248, 255, true},
        {"2^248, D 256", twoTo248, 256, false},
        // h3 * 3 fits in 64 bits: the carry chain through the lower words decides.
        {"(2^256 - 1) / 3, D 3", third, 3, true},
        {"(2^256 - 1) / 3 + 1, D 3", thirdPlusOne, 3, false},
    };
    // Each expected answer is checked against meetsDifficulty and also against the independent
    // productFits.
    for (const auto& c : cases) {
        EXPECT_EQ(meetsDifficulty(c.hash, c.difficulty), c.expected) << c.name;
        EXPECT_EQ(productFits(c.hash, c.difficulty), c.expected) << c.name << " (cross-check)";
    }
}

TEST(MeetsDifficulty, AgreesWithWideMultiplicationNearTheBoundary) {
    // For each difficulty, hashes around floor((2^256 - 1) / D): the boundary where the carry
    // out of the lower words flips the answer.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // A xorshift generator with a fixed seed, so every run checks the same 2000 rounds.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 2000; ++round) {
        // Shifting by a random amount spreads the difficulties over all magnitudes, and OR 1 keeps
        // them odd and nonzero, so the division below never divides by zero.
        const uint64_t difficulty = (next() >> (next() % 64)) | 1;
        Crypto::Hash hash;
        const uint64_t top = UINT64_MAX / difficulty;  // largest h3 that can fit
        // The candidates are: the top word at the limit with random lower words, one below the
        // limit, the limit with all-ones lower words, and a fully random hash of random size.
        const Crypto::Hash candidates[] = {
            hashFromWords(next(), next(), next(), top),
            hashFromWords(next(), next(), next(), top > 0 ? top - 1 : 0),
            hashFromWords(UINT64_MAX, UINT64_MAX, UINT64_MAX, top),
            hashFromWords(next(), next(), next(), next() >> (next() % 64)),
        };
        for (const auto& candidate : candidates) {
            hash = candidate;
            // ASSERT stops at the first disagreement, and the message prints the difficulty and
            // the hash so the case can be reproduced.
            ASSERT_EQ(meetsDifficulty(hash, difficulty), productFits(hash, difficulty))
                << "difficulty " << difficulty << " hash " << hex(hash);
        }
    }
}

}  // namespace
