/*
 * Checks the FIPS 202 hashes in two ways: against the known answers in a JSON vector file, and
 * against OpenSSL's EVP digests on seeded random inputs. It also checks that the incremental
 * Shake128, Shake256 and Sha3_256 objects give the same bytes as the one-shot functions, however
 * input and output are split. The incremental objects take absorb or update calls first, then
 * squeeze or finish. Absorbing after a squeeze throws std::logic_error.
 */
#include "crypto/fips202.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "tests/crypto/vector_file.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TestVectors::toHex;

// Byte i is (7i + 3) mod 256, giving 3, 10, 17 and so on. Since 7 is odd, the pattern covers all
// 256 values in every 256 bytes.
Bytes patternInput(std::size_t size) {
    Bytes input(size);
    for (std::size_t i = 0; i < size; ++i) {
        input[i] = static_cast<unsigned char>((7 * i + 3) % 256);
    }
    return input;
}

// Dispatches on the function name from the vector file. SHA3-256 always writes 32 bytes, so a
// different outSize is flagged. An unknown name records a failure and returns zeros, so the output
// comparison fails too.
Bytes oneShot(const std::string& function, const Bytes& input, std::size_t outSize) {
    Bytes out(outSize);
    if (function == "SHA3-256") {
        EXPECT_EQ(outSize, 32u);
        Crypto::sha3_256(input.data(), input.size(), out.data());
    } else if (function == "SHAKE128") {
        Crypto::shake128(input.data(), input.size(), out.data(), outSize);
    } else if (function == "SHAKE256") {
        Crypto::shake256(input.data(), input.size(), out.data(), outSize);
    } else {
        ADD_FAILURE() << "unknown function " << function;
    }
    return out;
}

TEST(Fips202Test, KnownAnswersOfEveryVectorCase) {
    const auto cases = TestVectors::load("shake-sha3.json");
    // Pinning the case count keeps a truncated or misread vector file from passing with fewer
    // cases.
    EXPECT_EQ(cases.size(), 63u);
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + c.at("id") + " " + c.at("function"));
        const Bytes input = TestVectors::hexBytes(c.at("input"));
        ASSERT_EQ(input.size(), std::stoul(c.at("input_len")));
        // The file's inputs must match patternInput, so a wrong input length or content fails the
        // case before any hash is compared.
        ASSERT_EQ(input, patternInput(input.size()));
        const std::size_t outSize = std::stoul(c.at("output_len"));
        EXPECT_EQ(toHex(oneShot(c.at("function"), input, outSize)), c.at("output"));
    }
}

// Splits input and output at awkward sizes around the rates (1, 7, 135, 136, 137, 168, ...).
TEST(Fips202Test, PiecewiseAbsorbAndSqueezeEqualOneShot) {
    // The zero size exercises empty absorb and squeeze calls. The other sizes fall around the
    // 136-byte rate of SHAKE256 and SHA3-256 and the 168-byte rate of SHAKE128.
    const std::vector<std::size_t> pieceSizes = {1, 7, 0, 135, 136, 137, 168, 169, 3, 200};
    const Bytes input = patternInput(1500);
    const std::size_t outSize = 1300;

    Bytes expected128(outSize), expected256(outSize), expectedSha(32);
    Crypto::shake128(input.data(), input.size(), expected128.data(), outSize);
    Crypto::shake256(input.data(), input.size(), expected256.data(), outSize);
    Crypto::sha3_256(input.data(), input.size(), expectedSha.data());

    // Each shift starts the size list at a different place, so piece boundaries land at new
    // offsets. The squeeze uses 3 * shift, so its split differs from the absorb split.
    for (std::size_t shift = 0; shift < pieceSizes.size(); ++shift) {
        SCOPED_TRACE("rotation " + std::to_string(shift));
        Crypto::Shake128 x128;
        Crypto::Shake256 x256;
        Crypto::Sha3_256 sha;
        std::size_t offset = 0;
        // A zero-sized piece leaves offset unchanged but advances k, so the loop still ends.
        for (std::size_t k = 0; offset < input.size(); ++k) {
            std::size_t piece = pieceSizes[(k + shift) % pieceSizes.size()];
            // The last piece is clamped to the bytes left, so nothing is read past the 1500-byte
            // input.
            piece = std::min(piece, input.size() - offset);
            x128.absorb(input.data() + offset, piece);
            x256.absorb(input.data() + offset, piece);
            sha.update(input.data() + offset, piece);
            offset += piece;
        }
        Bytes out128(outSize), out256(outSize), outSha(32);
        sha.finish(outSha.data());
        offset = 0;
        for (std::size_t k = 0; offset < outSize; ++k) {
            std::size_t piece = pieceSizes[(k + 3 * shift) % pieceSizes.size()];
            piece = std::min(piece, outSize - offset);
            x128.squeeze(out128.data() + offset, piece);
            x256.squeeze(out256.data() + offset, piece);
            offset += piece;
        }
        EXPECT_EQ(out128, expected128);
        EXPECT_EQ(out256, expected256);
        EXPECT_EQ(outSha, expectedSha);
    }
}

TEST(Fips202Test, AbsorbAfterSqueezeIsRejected) {
    Crypto::Shake256 xof;
    unsigned char out[8];
    xof.absorb("abc", 3);
    xof.squeeze(out, sizeof(out));
    // Once squeezing has begun, more input is refused rather than mixed into the state.
    EXPECT_THROW(xof.absorb("d", 1), std::logic_error);
}

// For an XOF, EVP_DigestFinalXOF writes exactly the requested length. For a fixed digest, the
// length OpenSSL reports must equal outSize. EXPECT failures do not return early, so the context
// is always freed.
Bytes openSsl(const EVP_MD* md, const Bytes& input, std::size_t outSize, bool xof) {
    Bytes out(outSize);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
    if (xof) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    } else {
        unsigned int length = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
        EXPECT_EQ(length, outSize);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(Fips202Test, AgreesWithOpenSslOnRandomInputs) {
    // The fixed seed makes the 200 trials repeat exactly. Input sizes run from 0 to 699, so empty
    // input is possible. Output sizes run from 1 to 600, so they are never zero.
    std::mt19937_64 random(20261212);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t inSize = random() % 700;
        const std::size_t outSize = 1 + random() % 600;
        Bytes input(inSize);
        for (auto& byte : input) {
            byte = static_cast<unsigned char>(random());
        }
        SCOPED_TRACE("input " + std::to_string(inSize) + " output " + std::to_string(outSize));
        EXPECT_EQ(oneShot("SHA3-256", input, 32), openSsl(EVP_sha3_256(), input, 32, false));
        Bytes sha512(64);
        Crypto::sha3_512(input.data(), input.size(), sha512.data());
        EXPECT_EQ(sha512, openSsl(EVP_sha3_512(), input, 64, false));
        EXPECT_EQ(oneShot("SHAKE128", input, outSize),
                  openSsl(EVP_shake128(), input, outSize, true));
        EXPECT_EQ(oneShot("SHAKE256", input, outSize),
                  openSsl(EVP_shake256(), input, outSize, true));
    }
}

}  // namespace
