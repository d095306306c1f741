/*
 * Implements ML-KEM polynomial arithmetic with coefficients kept in [0, q). Twiddle tables are
 * built at compile time from zeta = 17 and feed a seven-layer forward NTT, pairwise products in
 * the NTT domain, addition, the two samplers and 12-bit packing. C++ % keeps the sign of its left
 * operand, so subtractions add q first to keep operands non-negative. ntt consumes kNttZetas in
 * order from index 1, and multiplyNtt pairs coefficients 2i and 2i+1 with kProductZetas[i].
 */
#include "crypto/ml_kem768_poly.h"

#include "crypto/fips202.h"

namespace Crypto::MlKem {
namespace {

constexpr int32_t kZeta = 17;  // primitive 256th root of unity mod q

// Plain repeated multiplication, evaluated only at compile time; every exponent used here is at
// most 255.
constexpr int32_t powMod(int32_t base, int exponent) {
    int64_t result = 1;
    for (int i = 0; i < exponent; ++i) {
        result = result * base % kQ;
    }
    return static_cast<int32_t>(result);
}

// Reverses the low 7 bits; e.g. 1 (0000001) becomes 64 (1000000).
constexpr int bitReverse7(int v) {
    int r = 0;
    for (int i = 0; i < 7; ++i) {
        r |= ((v >> i) & 1) << (6 - i);
    }
    return r;
}

// zeta^BitRev7(k) for the butterflies, zeta^(2 BitRev7(i) + 1) for the base-case products.
constexpr std::array<int32_t, 128> makeNttZetas() {
    std::array<int32_t, 128> z{};
    for (int k = 0; k < 128; ++k) {
        z[k] = powMod(kZeta, bitReverse7(k));
    }
    return z;
}

constexpr std::array<int32_t, 128> makeProductZetas() {
    std::array<int32_t, 128> z{};
    for (int i = 0; i < 128; ++i) {
        z[i] = powMod(kZeta, 2 * bitReverse7(i) + 1);
    }
    return z;
}

constexpr std::array<int32_t, 128> kNttZetas = makeNttZetas();
constexpr std::array<int32_t, 128> kProductZetas = makeProductZetas();

// 17^128 = -1 mod q means 17 has order exactly 256.
static_assert(powMod(kZeta, 128) == kQ - 1);

// Callers pass non-negative values, so the result lies in [0, q).
inline int32_t modQ(int64_t v) {
    return static_cast<int32_t>(v % kQ);
}

}  // namespace

void ntt(Poly& f) {
    int k = 1;
    // len halves from 128 to 2, giving seven layers with 1, 2, ..., 64 blocks, so k reads indices
    // 1..127.
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int32_t zeta = kNttZetas[k++];
            for (int j = start; j < start + len; ++j) {
                // zeta*f[j+len] stays below q^2; f[j+len] is updated before f[j] so both use the
                // old f[j].
                const int32_t t = modQ(static_cast<int64_t>(zeta) * f.c[j + len]);
                f.c[j + len] = modQ(f.c[j] - t + kQ);
                f.c[j] = modQ(f.c[j] + t);
            }
        }
    }
}

void multiplyNtt(Poly& h, const Poly& f, const Poly& g) {
    for (int i = 0; i < kN / 2; ++i) {
        const int64_t a0 = f.c[2 * i], a1 = f.c[2 * i + 1];
        const int64_t b0 = g.c[2 * i], b1 = g.c[2 * i + 1];
        // Each pair is a degree-one polynomial modulo X^2 - gamma with gamma = kProductZetas[i]:
        // (a0 + a1X)(b0 + b1X) = a0b0 + a1b1*gamma + (a0b1 + a1b0)X.
        h.c[2 * i] = modQ(a0 * b0 + modQ(a1 * b1) * kProductZetas[i]);
        h.c[2 * i + 1] = modQ(a0 * b1 + a1 * b0);
    }
}

void addTo(Poly& acc, const Poly& f) {
    for (int i = 0; i < kN; ++i) {
        acc.c[i] = modQ(acc.c[i] + f.c[i]);
    }
}

void sampleNtt(Poly& a, const unsigned char seed[34]) {
    Shake128 xof;
    xof.absorb(seed, 34);
    unsigned char block[kShake128Rate];
    int count = 0;
    while (count < kN) {
        xof.squeeze(block, sizeof(block));
        // Each 3-byte group gives two 12-bit candidates; e.g. FF 0C 00 gives d1 = 0xCFF = 3327
        // (kept) and d2 = 0.
        for (std::size_t i = 0; i + 3 <= sizeof(block) && count < kN; i += 3) {
            const int32_t d1 = block[i] | ((block[i + 1] & 0x0F) << 8);
            const int32_t d2 = (block[i + 1] >> 4) | (block[i + 2] << 4);
            if (d1 < kQ) {
                a.c[count++] = d1;
            }
            if (d2 < kQ && count < kN) {
                a.c[count++] = d2;
            }
        }
    }
}

void sampleCbd(Poly& f, const unsigned char* bytes, int eta) {
    // Bits are read least significant first within each byte; coefficient i sums bits from
    // 2*i*eta, the first eta into x and the next eta into y.
    auto bit = [bytes](int index) { return (bytes[index >> 3] >> (index & 7)) & 1; };
    for (int i = 0; i < kN; ++i) {
        int32_t x = 0;
        int32_t y = 0;
        for (int j = 0; j < eta; ++j) {
            x += bit(2 * i * eta + j);
            y += bit(2 * i * eta + eta + j);
        }
        // x - y lies in [-eta, eta]; adding q first maps e.g. -2 to 3327.
        f.c[i] = modQ(x - y + kQ);
    }
}

// Two 12-bit coefficients pack into three bytes: the low 8 bits of a, then a's high 4 bits with
// b's low 4 bits, then b's high 8 bits; 128 pairs give 384 bytes.
void encode12(unsigned char out[kPolyBytes], const Poly& f) {
    for (int i = 0; i < kN / 2; ++i) {
        const uint32_t a = static_cast<uint32_t>(f.c[2 * i]);
        const uint32_t b = static_cast<uint32_t>(f.c[2 * i + 1]);
        out[3 * i] = static_cast<unsigned char>(a);
        out[3 * i + 1] = static_cast<unsigned char>((a >> 8) | (b << 4));
        out[3 * i + 2] = static_cast<unsigned char>(b >> 4);
    }
}

}  // namespace Crypto::MlKem
