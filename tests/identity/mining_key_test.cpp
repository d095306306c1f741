/*
 * Checks mining-key derivation and work signing against stored vectors and against themselves.
 * deriveMiningKey turns a KeySeed into a MiningKey holding a view public key and an ML-DSA-65
 * signing key pair. The first test re-runs the HKDF-SHA3-256 steps that produce the intermediate
 * view and spend seeds, then compares every output field. Signatures from signWork and from a
 * WorkSigner built on the secret key are checked with mlDsa65Verify. Without an explicit
 * SignRandomness they are expected to differ call by call; given the same randomness they must
 * match byte for byte.
 */
#include "identity/mining_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/ml_dsa65.h"
#include "identity/hkdf.h"
#include "tests/crypto/vector_file.h"

using namespace Identity;

namespace {

using Bytes = std::vector<unsigned char>;
using TestVectors::hexBytes;
using TestVectors::toHex;

// Hex text of a fixed-size array, so key fields can be compared with the strings stored in the
// vector files.
template <std::size_t N>
std::string hexOf(const std::array<unsigned char, N>& data) {
    return toHex(data.data(), data.size());
}

// Parses hex into a KeySeed. A length mismatch is recorded as a test failure but does not stop the
// test. copy_n with the smaller size never writes past the seed, so short input leaves the
// remaining bytes zero and long input is cut off.
KeySeed seedOf(const std::string& hex) {
    const Bytes bytes = hexBytes(hex);
    KeySeed seed{};
    EXPECT_EQ(bytes.size(), seed.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), seed.size()), seed.begin());
    return seed;
}

TEST(MiningKeyTest, DerivationMatchesEveryVectorCase) {
    // Each case is checked in stages: if the intermediate seeds match but a key does not, the
    // difference lies after the HKDF step. SCOPED_TRACE adds the case id to every failure raised
    // inside the loop.
    for (const auto& c : TestVectors::load("derive-mining-key.json")) {
        SCOPED_TRACE("case " + c.at("id"));
        const KeySeed seed = seedOf(c.at("seed"));
        // The intermediate seeds, through the same HKDF the derivation uses.
        Bytes viewSeed(64), spendSeed(32);
        const std::string viewInfo = "veltrane-pq-view-root-v1";
        const std::string spendInfo = "veltrane-pq-spend-root-v1";
        // No salt is given and the seed is the input key material. The two info strings separate
        // the 64-byte view seed from the 32-byte spend seed.
        hkdfSha3_256(nullptr, 0, seed.data(), seed.size(),
                     reinterpret_cast<const unsigned char*>(viewInfo.data()), viewInfo.size(),
                     viewSeed.data(), viewSeed.size());
        hkdfSha3_256(nullptr, 0, seed.data(), seed.size(),
                     reinterpret_cast<const unsigned char*>(spendInfo.data()), spendInfo.size(),
                     spendSeed.data(), spendSeed.size());
        EXPECT_EQ(toHex(viewSeed), c.at("view_seed"));
        EXPECT_EQ(toHex(spendSeed), c.at("spend_seed"));

        const MiningKey key = deriveMiningKey(seed);
        EXPECT_EQ(hexOf(key.viewPublicKey), c.at("view_public_key"));
        EXPECT_EQ(hexOf(key.signingPublicKey), c.at("signing_public_key"));
        EXPECT_EQ(hexOf(key.signingSecretKey), c.at("signing_secret_key"));
    }
}

TEST(MiningKeyTest, SameSeedSameKeysAndOneBitChangesEverything) {
    KeySeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(0xa0 + i);
    }
    // Two derivations from one seed must agree in every field, which shows derivation uses no
    // hidden state or randomness.
    const MiningKey first = deriveMiningKey(seed);
    const MiningKey again = deriveMiningKey(seed);
    EXPECT_EQ(first.viewPublicKey, again.viewPublicKey);
    EXPECT_EQ(first.signingPublicKey, again.signingPublicKey);
    EXPECT_EQ(first.signingSecretKey, again.signingSecretKey);

    KeySeed flipped = seed;
    // Flipping a single bit, bit 3 of byte 17, must change all three outputs.
    flipped[17] ^= 0x08;
    const MiningKey other = deriveMiningKey(flipped);
    EXPECT_NE(first.viewPublicKey, other.viewPublicKey);
    EXPECT_NE(first.signingPublicKey, other.signingPublicKey);
    EXPECT_NE(first.signingSecretKey, other.signingSecretKey);
    // Unrelated, not merely different: the ML-DSA seeds rho (first 32 bytes) differ too.
    EXPECT_FALSE(std::equal(first.signingPublicKey.begin(), first.signingPublicKey.begin() + 32,
                            other.signingPublicKey.begin()));
}

// True when the signature verifies against the key's public key for exactly these message bytes.
bool verifies(const MiningKey& key, const Bytes& message,
              const Crypto::MlDsa65Signature& signature) {
    return Crypto::mlDsa65Verify(key.signingPublicKey.data(), message.data(), message.size(),
                                 signature.data(), signature.size());
}

TEST(MiningKeyTest, HedgedWorkSignaturesDifferAndVerify) {
    // Sixty-four hex characters 'c' parse to a seed of 0xcc bytes.
    const MiningKey key = deriveMiningKey(seedOf(std::string(64, 'c')));
    Bytes message(64);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<unsigned char>(255 - i);
    }
    // Two one-shot calls and one WorkSigner call, none given randomness. All three are expected to
    // differ, so each signature must draw its own randomness, yet each must still verify.
    const Crypto::MlDsa65Signature first =
        signWork(key.signingSecretKey, message.data(), message.size());
    const Crypto::MlDsa65Signature second =
        signWork(key.signingSecretKey, message.data(), message.size());
    const WorkSigner signer(key.signingSecretKey);
    const Crypto::MlDsa65Signature third = signer.sign(message.data(), message.size());
    EXPECT_NE(first, second);
    EXPECT_NE(first, third);
    EXPECT_NE(second, third);
    for (const Crypto::MlDsa65Signature* signature : {&first, &second, &third}) {
        EXPECT_TRUE(verifies(key, message, *signature));
    }

    // Changing one bit of the signature, or one bit of the last message byte, must make
    // verification fail.
    Crypto::MlDsa65Signature flipped = first;
    flipped[100] ^= 0x10;
    EXPECT_FALSE(verifies(key, message, flipped));
    Bytes otherMessage = message;
    otherMessage[63] ^= 0x01;
    EXPECT_FALSE(verifies(key, otherMessage, first));
}

// With the same randomness, the per-key signer and the one-shot call give identical bytes, and
// a reused signer keeps doing so for different messages.
TEST(MiningKeyTest, SignerObjectEqualsOneShotForGivenRandomness) {
    const MiningKey key = deriveMiningKey(seedOf(std::string(64, '5')));
    const WorkSigner signer(key.signingSecretKey);
    // Four rounds reuse one signer, with messages filled with 0, 37, 74 and 111 and randomness
    // filled with the round number. State left over from an earlier call would show up as a
    // mismatch in a later round.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes message(64, static_cast<unsigned char>(round * 37));
        SignRandomness randomness{};
        randomness.fill(static_cast<unsigned char>(round));
        const Crypto::MlDsa65Signature oneShot =
            signWork(key.signingSecretKey, message.data(), message.size(), randomness);
        Crypto::MlDsa65Signature fromSigner{};
        // This overload writes into a caller-provided signature instead of returning one.
        signer.sign(message.data(), message.size(), randomness, fromSigner);
        EXPECT_EQ(fromSigner, oneShot);
        EXPECT_TRUE(verifies(key, message, oneShot));
    }
}

// The signing vectors' first case: all-zero seed, rnd of zeros; signWork must agree with it when
// it is given the same secret key and randomness.
TEST(MiningKeyTest, SignWorkWithRandomnessMatchesSigningVector) {
    const auto cases = TestVectors::load("mldsa65-sign.json");
    int checked = 0;
    for (const auto& c : cases) {
        // signWork takes no context argument, so only vectors with an empty context are
        // comparable.
        if (!c.at("context").empty()) {
            continue;
        }
        SCOPED_TRACE("case " + c.at("id"));
        const Bytes sk = hexBytes(c.at("sk"));
        const Bytes message = hexBytes(c.at("message"));
        const Bytes rnd = hexBytes(c.at("rnd"));
        SigningSecretKey key{};
        // ASSERT ends the case before std::copy could write past a key or randomness buffer of the
        // wrong size.
        ASSERT_EQ(sk.size(), key.size());
        std::copy(sk.begin(), sk.end(), key.begin());
        SignRandomness randomness{};
        ASSERT_EQ(rnd.size(), randomness.size());
        std::copy(rnd.begin(), rnd.end(), randomness.begin());
        EXPECT_EQ(hexOf(signWork(key, message.data(), message.size(), randomness)),
                  c.at("signature"));
        ++checked;
    }
    // Fails if the filter skipped every case, which would otherwise pass without checking
    // anything.
    EXPECT_GT(checked, 0);
}

}  // namespace
