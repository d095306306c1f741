/*
 * Checks the four-way interleaved Keccak code against the scalar code. It tests the permutation on
 * states laid out as 25 lanes by 4 instances, and SHAKE256 over four inputs of equal length. Both
 * tests skip when the processor lacks AVX2.
 */
#include "crypto/keccak_x4.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/fips202.h"
#include "crypto/keccak.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Four different random states permuted side by side equal four scalar permutations.
TEST(KeccakX4Test, PermutationEqualsScalarPermutation) {
    if (!Crypto::cpuHasAvx2()) {
        GTEST_SKIP() << "processor without AVX2";
    }
    std::mt19937_64 random(11);
    // The two arrays are the same states in transposed layouts: interleaved is [lane][instance]
    // for the four-way call, separate is [instance][lane] for the scalar call. Each random word is
    // written to both, so the states start equal.
    uint64_t interleaved[25][4];
    uint64_t separate[4][25];
    for (int lane = 0; lane < 25; ++lane) {
        for (int instance = 0; instance < 4; ++instance) {
            separate[instance][lane] = interleaved[lane][instance] = random();
        }
    }
    // Each repeat permutes the previous output again, so the four-way result must still agree
    // after three successive permutations.
    for (int repeat = 0; repeat < 3; ++repeat) {
        Crypto::keccakF1600x4(interleaved);
        for (auto& state : separate) {
            Crypto::keccakF1600(state);
        }
        for (int lane = 0; lane < 25; ++lane) {
            for (int instance = 0; instance < 4; ++instance) {
                ASSERT_EQ(interleaved[lane][instance], separate[instance][lane])
                    << "lane " << lane << " instance " << instance << " repeat " << repeat;
            }
        }
    }
}

TEST(KeccakX4Test, Shake256x4EqualsShake256) {
    if (!Crypto::cpuHasAvx2()) {
        GTEST_SKIP() << "processor without AVX2";
    }
    // SHAKE256 absorbs and squeezes in 136-byte blocks. The sizes cover empty input, an input one
    // byte short of a block (135), exactly one output block (136), and outputs spanning several
    // blocks, with 700 ending partway through one.
    for (std::size_t inSize : {0u, 1u, 66u, 134u, 135u}) {
        for (std::size_t outSize : {1u, 32u, 136u, 640u, 700u}) {
            SCOPED_TRACE("input " + std::to_string(inSize) + " output " + std::to_string(outSize));
            std::vector<Bytes> inputs(4, Bytes(inSize)), outputs(4, Bytes(outSize));
            const unsigned char* in[4];
            unsigned char* out[4];
            for (int i = 0; i < 4; ++i) {
                for (std::size_t j = 0; j < inSize; ++j) {
                    // The 31 * i term gives each instance different bytes, so outputs swapped
                    // between instances would not match.
                    inputs[i][j] = static_cast<unsigned char>(31 * i + 7 * j + 1);
                }
                in[i] = inputs[i].data();
                out[i] = outputs[i].data();
            }
            Crypto::shake256x4(in, inSize, out, outSize);
            for (int i = 0; i < 4; ++i) {
                Bytes expected(outSize);
                Crypto::shake256(inputs[i].data(), inSize, expected.data(), outSize);
                EXPECT_EQ(outputs[i], expected) << "instance " << i;
            }
        }
    }
}

}  // namespace
