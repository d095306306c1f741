/*
 * Checks the ML-DSA-65 polynomial arithmetic. Forward NTT, pointwise Montgomery product and
 * inverse NTT together must reproduce the schoolbook product modulo X^256 + 1. The AVX2 forward
 * transform, inverse transform and row dot product must match the portable ones value for value.
 * Helpers draw random coefficients strictly inside (-bound, bound) and map results into [0, q)
 * before comparing.
 */
#include "crypto/ml_dsa65_ntt.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/ml_dsa65_avx2.h"
#include "crypto/ml_dsa65_reduce.h"

namespace {

using namespace Crypto::MlDsa;
using Coefficients = std::vector<int32_t>;

// Coefficients are uniform in [-bound + 1, bound - 1]. For example, bound 5 gives values from -4
// to 4.
Coefficients randomPoly(std::mt19937& random, int32_t bound) {
    std::uniform_int_distribution<int32_t> pick(-bound + 1, bound - 1);
    Coefficients p(kN);
    for (auto& c : p) {
        c = pick(random);
    }
    return p;
}

// Schoolbook product in Z_q[X]/(X^256 + 1), coefficients in [0, q).
Coefficients negacyclicProduct(const Coefficients& a, const Coefficients& b) {
    std::vector<int64_t> sum(kN, 0);
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j < kN; ++j) {
            const int64_t term = static_cast<int64_t>(a[i]) * b[j] % kQ;
            // X^256 equals -1 in this ring, so a power at or past 256 wraps to the start with its
            // sign flipped. For example, i = 200 and j = 100 subtract the term from coefficient
            // 44.
            if (i + j < kN) {
                sum[i + j] += term;
            } else {
                sum[i + j - kN] -= term;
            }
        }
    }
    Coefficients out(kN);
    for (int i = 0; i < kN; ++i) {
        // C++ % keeps the sign of the dividend, so adding kQ and reducing again moves negative
        // remainders into [0, q).
        out[i] = static_cast<int32_t>(((sum[i] % kQ) + kQ) % kQ);
    }
    return out;
}

// Applies the same mapping to the transform output, whose coefficients may be negative, so it can
// be compared with the schoolbook result.
Coefficients canonical(Coefficients p) {
    for (auto& c : p) {
        c = static_cast<int32_t>(((c % kQ) + kQ) % kQ);
    }
    return p;
}

// NTT, pointwise Montgomery product and inverse NTT give the ring product, for inputs at the
// bounds the signer uses.
TEST(MlDsa65NttTest, TransformsMultiplyInTheRing) {
    std::mt19937 random(99);
    // Only a is limited by the bound; b always uses the full range (-q, q).
    for (int32_t bound : {5, 1 << 19, kQ}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        Coefficients a = randomPoly(random, bound);
        Coefficients b = randomPoly(random, kQ);
        const Coefficients expected = negacyclicProduct(a, b);
        ntt(a.data());
        ntt(b.data());
        Coefficients product(kN);
        pointwiseMontgomery(product.data(), a.data(), b.data());
        // The expected value is the plain ring product, so any Montgomery factors introduced by
        // the pointwise product and the inverse transform must cancel out.
        inverseNttToMont(product.data());
        // Besides being congruent, every output coefficient must lie strictly inside (-q, q).
        for (int32_t c : product) {
            ASSERT_LT(c < 0 ? -c : c, kQ);
        }
        EXPECT_EQ(canonical(product), expected);
    }
}

// The AVX2 code must give exactly the portable code's values (not only equal modulo q), so that
// both paths sign identically.
TEST(MlDsa65NttTest, Avx2PathEqualsPortablePathBitForBit) {
    if (!Crypto::cpuHasAvx2()) {
        GTEST_SKIP() << "processor without AVX2";
    }
    std::mt19937 random(4);
    for (int round = 0; round < 50; ++round) {
        Coefficients input = randomPoly(random, kQ);
        Coefficients portable = input, vectorised = input;
        nttPortable(portable.data());
        nttAvx2(vectorised.data());
        ASSERT_EQ(vectorised, portable) << "forward, round " << round;

        Coefficients large = randomPoly(random, 6 * kQ);  // a sum of products, as in A y
        portable = large;
        vectorised = large;
        inverseNttToMontPortable(portable.data());
        inverseNttToMontAvx2(vectorised.data());
        ASSERT_EQ(vectorised, portable) << "inverse, round " << round;

        // Five rows are combined: left rows lie within q, right rows within 9q. The portable and
        // AVX2 dot products read the same pointer arrays.
        std::vector<Coefficients> left, right;
        const int32_t* leftRows[5];
        const int32_t* rightRows[5];
        for (int j = 0; j < 5; ++j) {
            left.push_back(randomPoly(random, kQ));
            right.push_back(randomPoly(random, 9 * kQ));
        }
        for (int j = 0; j < 5; ++j) {
            leftRows[j] = left[j].data();
            rightRows[j] = right[j].data();
        }
        dotMontgomeryPortable(portable.data(), leftRows, rightRows, 5);
        dotMontgomeryAvx2(vectorised.data(), leftRows, rightRows, 5);
        ASSERT_EQ(vectorised, portable) << "dot product, round " << round;
    }
}

}  // namespace
