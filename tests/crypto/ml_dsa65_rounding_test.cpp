#include "crypto/ml_dsa65_rounding.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace Crypto::MlDsa;

// a mod+- m: the representative in (-m/2, m/2].
int32_t centredMod(int32_t a, int32_t m) {
    int32_t r = a % m;
    if (r > m / 2) {
        r -= m;
    }
    return r;
}

// Every coefficient value against the textbook definitions of Decompose and Power2Round.
TEST(MlDsa65RoundingTest, DecomposeAndPower2RoundMatchTheirDefinitionsForEveryValue) {
    for (int32_t a = 0; a < kQ; ++a) {
        int32_t low = centredMod(a, 2 * kGamma2);
        int32_t high;
        if (a - low == kQ - 1) {
            high = 0;
            low -= 1;
        } else {
            high = (a - low) / (2 * kGamma2);
        }
        const Split split = decompose(a);
        ASSERT_EQ(split.high, high) << a;
        ASSERT_EQ(split.low, low) << a;

        const int32_t low13 = centredMod(a, 1 << kD);
        const Split rounded = power2Round(a);
        ASSERT_EQ(rounded.low, low13) << a;
        ASSERT_EQ(rounded.high, (a - low13) >> kD) << a;
    }
}

// The hint property signing relies on: for |z| <= gamma2, UseHint(MakeHint(z, r), r) equals
// HighBits(r + z).
TEST(MlDsa65RoundingTest, HintRecoversHighBitsOfTheSum) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> value(0, kQ - 1);
    std::uniform_int_distribution<int32_t> offset(-kGamma2, kGamma2);
    for (int trial = 0; trial < 200000; ++trial) {
        const int32_t r = value(random);
        const int32_t z = offset(random);
        const int32_t sum = ((r + z) % kQ + kQ) % kQ;
        const int32_t hint = makeHint(sum, r);
        ASSERT_EQ(useHint(hint, r), highBits(sum)) << "r " << r << " z " << z;
    }
}

}  // namespace
