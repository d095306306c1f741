#pragma once

#include <array>
#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Twiddle factors of the ML-DSA NTT, computed at compile time: zeta^brv8(m) (zeta = 1753) in
// Montgomery form (times 2^32 mod q), centred.
namespace Crypto::MlDsa {

namespace ZetaDetail {

constexpr int64_t kZeta = 1753;  // primitive 512th root of unity mod q

constexpr int64_t powMod(int64_t base, int64_t exponent) {
    int64_t result = 1;
    base %= kQ;
    while (exponent > 0) {
        if (exponent & 1) {
            result = result * base % kQ;
        }
        base = base * base % kQ;
        exponent >>= 1;
    }
    return result;
}

constexpr int bitReverse8(int v) {
    int r = 0;
    for (int i = 0; i < 8; ++i) {
        r |= ((v >> i) & 1) << (7 - i);
    }
    return r;
}

constexpr int64_t kMontgomery = (int64_t{1} << 32) % kQ;

constexpr std::array<int32_t, kN> makeZetas() {
    std::array<int32_t, kN> zetas{};
    for (int m = 0; m < kN; ++m) {
        int64_t z = powMod(kZeta, bitReverse8(m)) * kMontgomery % kQ;
        if (z > kQ / 2) {
            z -= kQ;
        }
        zetas[m] = static_cast<int32_t>(z);
    }
    return zetas;
}

static_assert(powMod(kZeta, 256) == kQ - 1);

}  // namespace ZetaDetail

inline constexpr std::array<int32_t, kN> kZetas = ZetaDetail::makeZetas();

// 2^64 / 256 mod q: the final scaling of the inverse transform in Montgomery form.
inline constexpr int32_t kInverseScale = static_cast<int32_t>(
    ZetaDetail::kMontgomery * ZetaDetail::kMontgomery % kQ * ZetaDetail::powMod(256, kQ - 2) % kQ);

}  // namespace Crypto::MlDsa
