#include "crypto/ml_dsa65_ntt.h"

#include <array>

#include "crypto/ml_dsa65_reduce.h"

namespace Crypto::MlDsa {
namespace {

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

// zeta^brv8(m) in Montgomery form, centred.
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

constexpr std::array<int32_t, kN> kZetas = makeZetas();

// 2^64 / 256 mod q: the final scaling of the inverse transform in Montgomery form.
constexpr int32_t kInverseScale =
    static_cast<int32_t>(kMontgomery * kMontgomery % kQ * powMod(256, kQ - 2) % kQ);

static_assert(powMod(kZeta, 256) == kQ - 1);

}  // namespace

void ntt(int32_t a[kN]) {
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int64_t zeta = kZetas[++k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = montgomeryReduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

void inverseNttToMont(int32_t a[kN]) {
    int k = kN;
    for (int len = 1; len < kN; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int64_t zeta = -kZetas[--k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                a[j] = reduce32(t + a[j + len]);
                a[j + len] = montgomeryReduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (int j = 0; j < kN; ++j) {
        a[j] = montgomeryReduce(static_cast<int64_t>(kInverseScale) * a[j]);
    }
}

}  // namespace Crypto::MlDsa
