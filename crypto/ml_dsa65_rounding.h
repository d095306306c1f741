#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Rounding of coefficients in [0, q) (FIPS 204 Power2Round, Decompose, MakeHint, UseHint),
// branch-free so that it can run on secret values.
namespace Crypto::MlDsa {

struct Split {
    int32_t high;
    int32_t low;
};

// a = high * 2^13 + low with low in (-2^12, 2^12].
inline Split power2Round(int32_t a) {
    const int32_t high = (a + (1 << (kD - 1)) - 1) >> kD;
    return {high, a - (high << kD)};
}

// a = high * 2 gamma2 + low with low in (-gamma2, gamma2], except that high = 16 (which would
// make high * 2 gamma2 = q - 1) wraps to 0 with low one smaller.
inline Split decompose(int32_t a) {
    // high = floor((a + gamma2 - 1) / (2 gamma2)) with 2 gamma2 = 512 * 1023, computed without
    // a division instruction: floor(y / 1023) = ((y + 1) * 1025) >> 20 for y < 2^20 / 1025 * 1023.
    static_assert(2 * kGamma2 == 512 * 1023);
    int32_t high = ((((a + kGamma2 - 1) >> 9) + 1) * 1025) >> 20;
    int32_t low = a - high * 2 * kGamma2;
    const int32_t wrap = (15 - high) >> 31;  // all ones when high == 16
    high &= ~wrap;
    low += wrap;
    return {high, low};
}

inline int32_t highBits(int32_t a) {
    return decompose(a).high;
}

// 1 when adding z to r (both in [0, q), r + z taken mod q) changes the high bits of r.
inline int32_t makeHint(int32_t rPlusZ, int32_t r) {
    return static_cast<int32_t>(highBits(rPlusZ) != highBits(r));
}

// The high bits of r corrected by hint h (verification only, public data).
inline int32_t useHint(int32_t h, int32_t r) {
    const Split s = decompose(r);
    if (h == 0) {
        return s.high;
    }
    return s.low > 0 ? (s.high + 1) & 15 : (s.high - 1) & 15;
}

}  // namespace Crypto::MlDsa
