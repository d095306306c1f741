/*
 * Known-answer and behaviour tests for ML-DSA-65. Key generation and signing with a given rnd are
 * compared byte for byte with vector files. Signatures from the vectors and from fresh keys must
 * verify, while altered signatures, messages, keys, lengths, hint counts and contexts must be
 * rejected. Signing runs both through the one-shot functions and through a const MlDsa65Signer
 * built once from a secret key and reused. Keys for the tests without vectors come from a seed
 * filled with a single repeated byte, so each test has fixed keys.
 */
#include "crypto/ml_dsa65.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/crypto/vector_file.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TestVectors::hexBytes;
using TestVectors::toHex;

// The context only refers to the vector's bytes, so the vector must outlive every use of the
// returned context.
Crypto::MlDsa65Context contextOf(const Bytes& context) {
    return Crypto::MlDsa65Context{context.data(), context.size()};
}

TEST(MlDsa65Test, KeyGenerationMatchesEveryVectorCase) {
    // Each case supplies id, seed, pk and sk as hex text. toHex writes lowercase digits, so the
    // file's hex must also be lowercase to compare equal.
    for (const auto& c : TestVectors::load("mldsa65-keygen.json")) {
        SCOPED_TRACE("case " + c.at("id"));
        const Bytes seed = hexBytes(c.at("seed"));
        // The size is checked first because mlDsa65KeyPair takes only a pointer and reads a
        // fixed-length seed.
        ASSERT_EQ(seed.size(), Crypto::kMlDsa65SeedSize);
        Bytes pk(Crypto::kMlDsa65PublicKeySize), sk(Crypto::kMlDsa65SecretKeySize);
        Crypto::mlDsa65KeyPair(seed.data(), pk.data(), sk.data());
        EXPECT_EQ(toHex(pk), c.at("pk"));
        EXPECT_EQ(toHex(sk), c.at("sk"));
    }
}

// Signs with the vector's rnd both one-shot and through a reused signer object, and checks that
// the vector signature verifies.
TEST(MlDsa65Test, SigningMatchesEveryVectorCase) {
    for (const auto& c : TestVectors::load("mldsa65-sign.json")) {
        SCOPED_TRACE("case " + c.at("id"));
        const Bytes pk = hexBytes(c.at("pk"));
        const Bytes sk = hexBytes(c.at("sk"));
        const Bytes message = hexBytes(c.at("message"));
        const Bytes context = hexBytes(c.at("context"));
        const Bytes rnd = hexBytes(c.at("rnd"));
        ASSERT_EQ(rnd.size(), Crypto::kMlDsa65RandomSize);
        // A seed member is optional. When present, the vector keys must also be the ones derived
        // from it.
        if (c.count("seed") != 0) {
            Bytes derivedPk(pk.size()), derivedSk(sk.size());
            Crypto::mlDsa65KeyPair(hexBytes(c.at("seed")).data(), derivedPk.data(),
                                   derivedSk.data());
            EXPECT_EQ(derivedPk, pk);
            EXPECT_EQ(derivedSk, sk);
        }

        Bytes signature(Crypto::kMlDsa65SignatureSize);
        // sign is called on a const signer, so signing must leave the object's observable state
        // unchanged, which the second call below relies on.
        const Crypto::MlDsa65Signer signer(sk.data());
        signer.sign(message.data(), message.size(), rnd.data(), signature.data(),
                    contextOf(context));
        EXPECT_EQ(toHex(signature), c.at("signature"));
        // A second signature from the same object must not depend on the first.
        Bytes again(signature.size());
        signer.sign(message.data(), message.size(), rnd.data(), again.data(), contextOf(context));
        EXPECT_EQ(again, signature);

        EXPECT_TRUE(Crypto::mlDsa65Verify(pk.data(), message.data(), message.size(),
                                          signature.data(), signature.size(), contextOf(context)));
        // Only with an empty context are the one-shot sign and the context-free verify expected to
        // agree with the context signature. This shows that omitting the context is equivalent to
        // passing an empty one.
        if (context.empty()) {
            Bytes oneShot(signature.size());
            Crypto::mlDsa65Sign(sk.data(), message.data(), message.size(), rnd.data(),
                                oneShot.data());
            EXPECT_EQ(oneShot, signature);
            EXPECT_TRUE(Crypto::mlDsa65Verify(pk.data(), message.data(), message.size(),
                                              signature.data(), signature.size()));
        } else {
            // The context is bound into the signature.
            EXPECT_FALSE(Crypto::mlDsa65Verify(pk.data(), message.data(), message.size(),
                                               signature.data(), signature.size()));
        }
    }
}

struct KeyPair {
    Bytes pk = Bytes(Crypto::kMlDsa65PublicKeySize);
    Bytes sk = Bytes(Crypto::kMlDsa65SecretKeySize);
};

KeyPair keyPairFromByte(unsigned char fill) {
    KeyPair keys;
    const Bytes seed(Crypto::kMlDsa65SeedSize, fill);
    Crypto::mlDsa65KeyPair(seed.data(), keys.pk.data(), keys.sk.data());
    return keys;
}

TEST(MlDsa65Test, HedgedSignaturesDifferAndBothVerify) {
    // Keys are fixed by the fill byte, so only the hedged randomness varies between the two
    // signatures.
    const KeyPair keys = keyPairFromByte(0x42);
    const Bytes message(64, 0x5a);
    Bytes first(Crypto::kMlDsa65SignatureSize), second(Crypto::kMlDsa65SignatureSize);
    Crypto::mlDsa65SignHedged(keys.sk.data(), message.data(), message.size(), first.data());
    const Crypto::MlDsa65Signer signer(keys.sk.data());
    signer.signHedged(message.data(), message.size(), second.data());
    // Two hedged signatures of the same message from the same key must differ, so each call draws
    // fresh randomness rather than repeating a value.
    EXPECT_NE(first, second);
    for (const Bytes* signature : {&first, &second}) {
        EXPECT_TRUE(Crypto::mlDsa65Verify(keys.pk.data(), message.data(), message.size(),
                                          signature->data(), signature->size()));
    }
}

// Flips single bits of the signature (in c~, z and the hint section) and of the message; none
// of the results may verify. Also rejects a wrong key, a wrong length and a malformed hint list.
TEST(MlDsa65Test, AlteredSignaturesAndMessagesDoNotVerify) {
    const KeyPair keys = keyPairFromByte(0x17);
    const KeyPair otherKeys = keyPairFromByte(0x18);
    Bytes message(64);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<unsigned char>(i * 3);
    }
    // A fixed rnd makes the signature, and so every bit position flipped below, the same on every
    // run.
    const Bytes rnd(Crypto::kMlDsa65RandomSize, 0);
    Bytes signature(Crypto::kMlDsa65SignatureSize);
    Crypto::mlDsa65Sign(keys.sk.data(), message.data(), message.size(), rnd.data(),
                        signature.data());
    auto verifies = [&](const Bytes& pk, const Bytes& msg, const Bytes& sig) {
        return Crypto::mlDsa65Verify(pk.data(), msg.data(), msg.size(), sig.data(), sig.size());
    };
    ASSERT_TRUE(verifies(keys.pk, message, signature));
    EXPECT_FALSE(verifies(otherKeys.pk, message, signature));

    // The signature layout is 48 bytes of c~ followed by five 640-byte z polynomials, so the hint
    // section begins at byte 3248. The bits chosen are the first and last of c~ (0, 383), the
    // first of z (384), one inside z, the last of z, the first hint bit, and one in byte 3308 of
    // the hints.
    const std::size_t hintStart = 48 + 5 * 640;
    for (std::size_t bitIndex : {std::size_t{0}, std::size_t{8 * 47 + 7}, std::size_t{8 * 48},
                                 std::size_t{8 * 1000 + 3}, std::size_t{8 * (hintStart - 1) + 7},
                                 std::size_t{8 * hintStart}, std::size_t{8 * 3308 + 1}}) {
        SCOPED_TRACE("signature bit " + std::to_string(bitIndex));
        Bytes altered = signature;
        altered[bitIndex / 8] ^= static_cast<unsigned char>(1u << (bitIndex % 8));
        EXPECT_FALSE(verifies(keys.pk, message, altered));
    }
    // Flips bit 0, bit 252 in byte 31, and bit 511, the last bit of the 64-byte message.
    for (std::size_t bitIndex : {std::size_t{0}, std::size_t{8 * 31 + 4}, std::size_t{511}}) {
        SCOPED_TRACE("message bit " + std::to_string(bitIndex));
        Bytes altered = message;
        altered[bitIndex / 8] ^= static_cast<unsigned char>(1u << (bitIndex % 8));
        EXPECT_FALSE(verifies(keys.pk, altered, signature));
    }
    // One byte shorter than kMlDsa65SignatureSize; verification is given the shortened length.
    Bytes truncated(signature.begin(), signature.end() - 1);
    EXPECT_FALSE(verifies(keys.pk, message, truncated));
    Bytes badHints = signature;
    badHints[Crypto::kMlDsa65SignatureSize - 1] = 56;  // count beyond omega = 55
    EXPECT_FALSE(verifies(keys.pk, message, badHints));
}

TEST(MlDsa65Test, OverlongContextIsRejected) {
    const KeyPair keys = keyPairFromByte(0x01);
    // 256 bytes is one more than the 255 that ML-DSA allows for a context.
    const Bytes context(256, 1);
    const Bytes rnd(Crypto::kMlDsa65RandomSize, 0);
    Bytes signature(Crypto::kMlDsa65SignatureSize);
    const Crypto::MlDsa65Signer signer(keys.sk.data());
    // The rnd buffer doubles as the message, since only the context length matters here; the call
    // must throw before producing a signature.
    EXPECT_THROW(
        signer.sign(rnd.data(), rnd.size(), rnd.data(), signature.data(), contextOf(context)),
        std::invalid_argument);
}

}  // namespace
