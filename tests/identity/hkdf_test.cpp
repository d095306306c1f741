/*
 * Checks HKDF over SHA3-256 three ways: against a file of vector cases, its HMAC against
 * OpenSSL's, and its output-length bounds. Each vector case runs through extract alone, through
 * the one-call function and through expand on the extracted PRK, and all three must agree with the
 * recorded PRK and output key. The HMAC comparison uses keys below, at and above SHA3-256's
 * 136-byte block, where HMAC switches between padding a key and hashing it first. The length test
 * checks that the largest allowed output works, that shorter outputs are its prefixes, and that
 * one byte more or zero bytes throw.
 */
#include "identity/hkdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "tests/crypto/vector_file.h"

using namespace Identity;

namespace {

using Bytes = std::vector<unsigned char>;
using TestVectors::hexBytes;
using TestVectors::toHex;

TEST(HkdfSha3_256Test, MatchesEveryVectorCase) {
    for (const auto& c : TestVectors::load("hkdf-sha3-256.json")) {
        SCOPED_TRACE("case " + c.at("id") + " " + c.at("comment"));
        const Bytes salt = hexBytes(c.at("salt"));
        const Bytes ikm = hexBytes(c.at("ikm"));
        const Bytes info = hexBytes(c.at("info"));
        const std::size_t length = std::stoul(c.at("length"));

        // Extract alone must give the recorded PRK, as lowercase hex text compared with the case's
        // string.
        const HkdfPrk prk = hkdfSha3_256Extract(salt.data(), salt.size(), ikm.data(), ikm.size());
        EXPECT_EQ(toHex(prk.data(), prk.size()), c.at("prk"));
        // The salt actually used (32 zero bytes when none is given) gives the same PRK.
        const Bytes saltUsed = hexBytes(c.at("salt_used"));
        const HkdfPrk prkFromUsed =
            hkdfSha3_256Extract(saltUsed.data(), saltUsed.size(), ikm.data(), ikm.size());
        EXPECT_EQ(prkFromUsed, prk);

        // The one-call form and expand on the extracted PRK must give the same bytes, so the two
        // paths cannot drift apart without a failure here.
        Bytes okm(length);
        hkdfSha3_256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(),
                     okm.data(), okm.size());
        EXPECT_EQ(toHex(okm), c.at("okm"));
        Bytes expanded(length);
        hkdfSha3_256Expand(prk, info.data(), info.size(), expanded.data(), expanded.size());
        EXPECT_EQ(expanded, okm);
    }
}

// HMAC-SHA3-256 against OpenSSL for keys around the 136-byte block size.
TEST(HkdfSha3_256Test, HmacAgreesWithOpenSsl) {
    // A fixed seed makes every key and message the same on each run, so a failing size pair
    // repeats exactly.
    std::mt19937 random(7);
    for (std::size_t keySize : {0u, 1u, 32u, 135u, 136u, 137u, 300u}) {
        for (std::size_t messageSize : {0u, 1u, 136u, 500u}) {
            SCOPED_TRACE("key " + std::to_string(keySize) + " message " +
                         std::to_string(messageSize));
            Bytes key(keySize), message(messageSize);
            for (auto& b : key) {
                b = static_cast<unsigned char>(random());
            }
            for (auto& b : message) {
                b = static_cast<unsigned char>(random());
            }
            unsigned char ours[32];
            hmacSha3_256(key.data(), key.size(), message.data(), message.size(), ours);
            unsigned char theirs[EVP_MAX_MD_SIZE];
            unsigned int theirSize = 0;
            // An empty vector's data() may be null, so OpenSSL is handed a one-byte buffer for the
            // empty key; the length passed stays 0, so the byte is never used.
            static const unsigned char kEmpty[1] = {0};
            ASSERT_NE(HMAC(EVP_sha3_256(), key.empty() ? kEmpty : key.data(),
                           static_cast<int>(key.size()), message.data(), message.size(), theirs,
                           &theirSize),
                      nullptr);
            // Only the first 32 bytes are compared below, so OpenSSL must report exactly 32.
            ASSERT_EQ(theirSize, 32u);
            EXPECT_EQ(toHex(ours, 32), toHex(theirs, 32));
        }
    }
}

TEST(HkdfSha3_256Test, OutputLengthLimits) {
    const Bytes ikm(32, 7);
    const Bytes info = {'x'};
    // The largest output that must succeed, with a null salt of length 0.
    Bytes longest(kHkdfMaxOutput);
    hkdfSha3_256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(), longest.data(),
                 longest.size());
    // Shorter outputs are prefixes of longer ones.
    Bytes shortOut(33);
    // 33 bytes cross into the second 32-byte expand block, so the prefix check covers more than
    // the first block.
    hkdfSha3_256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(), shortOut.data(),
                 shortOut.size());
    EXPECT_EQ(Bytes(longest.begin(), longest.begin() + 33), shortOut);

    // One byte over the limit throws invalid_argument. So does a request for zero bytes, even with
    // a real buffer.
    Bytes tooLong(kHkdfMaxOutput + 1);
    EXPECT_THROW(hkdfSha3_256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(),
                              tooLong.data(), tooLong.size()),
                 std::invalid_argument);
    EXPECT_THROW(hkdfSha3_256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(),
                              tooLong.data(), 0),
                 std::invalid_argument);
}

}  // namespace
