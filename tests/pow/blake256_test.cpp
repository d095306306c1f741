#include "pow/blake256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pow_test_support.h"

using namespace Pow;

using PowTest::bytes;
using PowTest::hex;
using PowTest::traceVectors;

namespace {

std::string blakeHex(const std::vector<unsigned char>& data) {
    unsigned char out[32];
    blake256(data.data(), data.size(), out);
    return hex(out, sizeof out);
}

TEST(Blake256, KnownAnswers) {
    const auto& checks = traceVectors()["helper_checks"];
    const auto& inputs = traceVectors()["inputs"];
    const auto& checkpoints = traceVectors()["checkpoints"];
    const std::string foxText = "The quick brown fox jumps over the lazy dog";
    const std::vector<unsigned char> fox(foxText.begin(), foxText.end());
    struct Case {
        std::vector<unsigned char> input;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "716f6e863f744b9ac22c97ec7b76ea5f5908bc5b2f67c61510bfc4751384ea7a"},
        {fox, "7576698ee9cad30173080678e5965916adbb11cb5245d386bf1ffda1cb26c9d7"},
        {std::vector<unsigned char>(1, 0), checks["blake256_of_byte_00"].getString()},
        {std::vector<unsigned char>(72, 0), checks["blake256_of_72_zero_bytes"].getString()},
        {bytes(inputs["header_digest"].getString()),
         checkpoints["G_blake256_of_header_digest"].getString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blakeHex(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    }
}

// Lengths are counted in bits: a trailing partial byte is counted but copies nothing, and the
// padding is computed from the bit count. With 36 bits buffered the padding and the length
// field end at 504 bits, so finishing compresses nothing and returns the chaining value as it
// stands: for a fresh state, the initial value.
TEST(Blake256, PartialBitLengthsAreCountedButNotCopied) {
    const unsigned char data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    Blake256 state;
    state.update(data, 32);
    state.update(data + 4, 4);
    unsigned char out[32];
    state.finish(out);
    EXPECT_EQ(hex(out, 32), "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");

    // Eight bits are one byte; four more bits only lengthen the count (and here leave the
    // final padding short of a compression again).
    auto digestOfBits = [&data](uint64_t bits) {
        Blake256 partial;
        partial.update(data, bits);
        unsigned char digest[32];
        partial.finish(digest);
        return hex(digest, 32);
    };
    EXPECT_EQ(digestOfBits(8), blakeHex({0xDE}));
    EXPECT_EQ(digestOfBits(12), hex(out, 32));
}

// Feeding a message in pieces must give the one-shot digest for every split, including the
// padding boundaries (55 bytes: one free pad byte; 56..63: two compressions; 64: full block).
TEST(Blake256, PiecewiseUpdatesMatchOneShot) {
    for (std::size_t size : {0u, 1u, 54u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        std::vector<unsigned char> message(size);
        for (std::size_t i = 0; i < size; ++i) {
            message[i] = static_cast<unsigned char>(7 * i + 3);
        }
        const std::string expected = blakeHex(message);
        for (std::size_t split = 0; split <= size; split += 5) {
            Blake256 state;
            state.update(message.data(), split * 8);
            state.update(message.data() + split, (size - split) * 8);
            unsigned char out[32];
            state.finish(out);
            EXPECT_EQ(hex(out, 32), expected) << "size " << size << " split " << split;
        }
    }
}

TEST(Blake256, DifferentLengthsAroundPaddingBoundariesDiffer) {
    // Zero messages of neighbouring lengths must hash differently: the length field and the
    // padding position both have to change.
    std::vector<std::string> digests;
    for (std::size_t size = 50; size <= 70; ++size) {
        digests.push_back(blakeHex(std::vector<unsigned char>(size, 0)));
    }
    for (std::size_t i = 1; i < digests.size(); ++i) {
        EXPECT_NE(digests[i], digests[i - 1]) << "size " << 50 + i;
    }
}

TEST(HmacBlake256, FinalStepOfTheTraceVector) {
    const auto& checkpoints = traceVectors()["checkpoints"];
    const auto key = bytes(checkpoints["hmac_key_natural"].getString());
    const auto message = bytes(checkpoints["hmac_message"].getString());
    unsigned char out[32];
    hmacBlake256(key.data(), key.size(), message.data(), message.size(), out);
    EXPECT_EQ(hex(out, 32), checkpoints["yespower_y"].getString());
}

TEST(HmacBlake256, LongKeyIsHashedFirst) {
    std::vector<unsigned char> longKey(100);
    for (std::size_t i = 0; i < longKey.size(); ++i) {
        longKey[i] = static_cast<unsigned char>(i);
    }
    unsigned char hashedKey[32];
    blake256(longKey.data(), longKey.size(), hashedKey);
    const unsigned char message[] = {'a', 'b', 'c'};
    unsigned char viaLong[32];
    unsigned char viaHashed[32];
    hmacBlake256(longKey.data(), longKey.size(), message, sizeof message, viaLong);
    hmacBlake256(hashedKey, sizeof hashedKey, message, sizeof message, viaHashed);
    EXPECT_EQ(hex(viaLong, 32), hex(viaHashed, 32));
}

// The PBKDF2 step yields T || T || T || T, where T is the outer hash of the inner chaining value
// after the key block alone; the salt and the block index do not reach the result.
TEST(Pbkdf2Blake256Step, ProducesFourCopiesOfTheKeyBlockHash) {
    const auto& checkpoints = traceVectors()["checkpoints"];
    const auto g = bytes(checkpoints["G_blake256_of_header_digest"].getString());
    const auto pers = bytes(traceVectors()["parameters"]["personalisation"].getString());
    const std::string expectedB = checkpoints["B_after_pbkdf2_natural"].getString();
    const std::string t = checkpoints["pbkdf2_T"].getString();
    ASSERT_EQ(expectedB, t + t + t + t);

    std::vector<unsigned char> otherPers(32, 0xA5);
    std::vector<unsigned char> sixtyBytes(60, 0x11);
    struct Case {
        const char* name;
        const unsigned char* salt;
        std::size_t saltSize;
    };
    const Case cases[] = {{"system personalisation", pers.data(), pers.size()},
                          {"other personalisation", otherPers.data(), otherPers.size()},
                          {"60-byte salt", sixtyBytes.data(), sixtyBytes.size()},
                          {"empty salt", nullptr, 0}};
    for (const auto& c : cases) {
        unsigned char out[128];
        pbkdf2Blake256Step(g.data(), g.size(), c.salt, c.saltSize, out, sizeof out);
        EXPECT_EQ(hex(out, sizeof out), expectedB) << c.name;
    }
}

}  // namespace
