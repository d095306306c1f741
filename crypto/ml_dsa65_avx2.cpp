/*
 * Runs the number-theoretic transform, its inverse and the Montgomery dot product eight 32-bit
 * coefficients at a time in 256-bit registers. Each transform touches memory in two passes. The
 * first is a strided pass for the three widest layers. The second works on 64-coefficient blocks:
 * it does distances 16 and 8 directly, then the three narrowest layers after an 8x8 transpose,
 * using per-group twiddles from kGroupZetas. montgomeryMultiply and reduce32 mirror the scalar
 * reductions lane by lane, and the twiddles follow the portable order.
 */
#include "crypto/ml_dsa65_avx2.h"

#include <immintrin.h>

#include <array>

#include "crypto/ml_dsa65_reduce.h"
#include "crypto/ml_dsa65_zetas.h"

// Turns on AVX2 code generation per function, so only the functions marked with it contain AVX2
// instructions.
#define QOR_AVX2 __attribute__((target("avx2")))

namespace Crypto::MlDsa {
namespace {

// The last three forward layers (and first three inverse layers) pair coefficients inside
// groups of 8. They run on 8x8 transposed blocks, where lane g holds group g of the block and
// vector i holds coefficient i of each group, so every butterfly is a whole-vector operation
// with one twiddle per group. These tables hold those twiddles group by group.
struct GroupZetas {
    std::array<int32_t, 32> forward4;                 // kZetas[32 + G]
    std::array<std::array<int32_t, 32>, 2> forward2;  // kZetas[64 + 2G + r]
    std::array<std::array<int32_t, 32>, 4> forward1;  // kZetas[128 + 4G + r]
    std::array<std::array<int32_t, 32>, 4> inverse1;  // -kZetas[255 - 4G - r]
    std::array<std::array<int32_t, 32>, 2> inverse2;  // -kZetas[127 - 2G - r]
    std::array<int32_t, 32> inverse4;                 // -kZetas[63 - G]
};

// The indices follow the portable loops, where k counts blocks layer by layer. Distance 4 has one
// 8-coefficient block per group g, so it uses kZetas[32 + g]. Distance 2 has two blocks per group
// and distance 1 has four. The inverse counts k down from 256. Example: group 5 with r = 1 at
// distance 2 gives kZetas[75], the twiddle of the block starting at coefficient 44.
constexpr GroupZetas makeGroupZetas() {
    GroupZetas z{};
    for (int g = 0; g < 32; ++g) {
        z.forward4[g] = kZetas[32 + g];
        z.inverse4[g] = -kZetas[63 - g];
        for (int r = 0; r < 2; ++r) {
            z.forward2[r][g] = kZetas[64 + 2 * g + r];
            z.inverse2[r][g] = -kZetas[127 - 2 * g - r];
        }
        for (int r = 0; r < 4; ++r) {
            z.forward1[r][g] = kZetas[128 + 4 * g + r];
            z.inverse1[r][g] = -kZetas[255 - 4 * g - r];
        }
    }
    return z;
}

constexpr GroupZetas kGroupZetas = makeGroupZetas();

// a * b * 2^-32 mod q per 32-bit lane, exactly as montgomeryReduce(int64(a) * b).
QOR_AVX2 inline __m256i montgomeryMultiply(__m256i a, __m256i b) {
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i qInv = _mm256_set1_epi32(kQInv);
    // _mm256_mul_epi32 multiplies the signed low 32 bits of each 64-bit half, giving full products
    // for even lanes; the shift by 32 brings the odd lanes into those positions.
    const __m256i productEven = _mm256_mul_epi32(a, b);
    const __m256i productOdd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    // Only the low 32 bits of t matter, since the next multiply reads just those bits as signed;
    // as in the scalar montgomeryReduce, the result is the high 32 bits of product minus t * q.
    const __m256i tEven = _mm256_mul_epi32(productEven, qInv);
    const __m256i tOdd = _mm256_mul_epi32(productOdd, qInv);
    const __m256i resultEven = _mm256_sub_epi64(productEven, _mm256_mul_epi32(tEven, q));
    const __m256i resultOdd = _mm256_sub_epi64(productOdd, _mm256_mul_epi32(tOdd, q));
    // Even results are shifted down into even lanes; odd results already occupy odd lanes, which
    // mask 0xAA takes from resultOdd.
    return _mm256_blend_epi32(_mm256_srli_epi64(resultEven, 32), resultOdd, 0xAA);
}

// Subtracts t * q with t = round(a / 2^23); since q lies just below 2^23 this leaves a small value
// congruent to a. Example: a = 2q = 16760834 gives t = (16760834 + 4194304) >> 23 = 2 and result
// 0. a must stay below 2^31 - 2^22, or the added constant wraps.
QOR_AVX2 inline __m256i reduce32(__m256i a) {
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ)));
}

QOR_AVX2 inline __m256i load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QOR_AVX2 inline void store(int32_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The 32-bit unpacks pair rows inside each 128-bit half, the 64-bit unpacks gather four rows, and
// the permutes join low (0x20) or high (0x31) halves of rows 0-3 and 4-7. Afterwards r[i] lane j
// is the old r[j] lane i, so a second call restores the layout.
QOR_AVX2 void transpose8x8(__m256i r[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i s0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i s1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i s2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i s3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i s4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i s5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i s6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i s7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(s0, s4, 0x20);
    r[4] = _mm256_permute2x128_si256(s0, s4, 0x31);
    r[1] = _mm256_permute2x128_si256(s1, s5, 0x20);
    r[5] = _mm256_permute2x128_si256(s1, s5, 0x31);
    r[2] = _mm256_permute2x128_si256(s2, s6, 0x20);
    r[6] = _mm256_permute2x128_si256(s2, s6, 0x31);
    r[3] = _mm256_permute2x128_si256(s3, s7, 0x20);
    r[7] = _mm256_permute2x128_si256(s3, s7, 0x31);
}

// Forward butterfly: (x, y) -> (x + zeta y, x - zeta y).
QOR_AVX2 inline void forwardButterfly(__m256i& x, __m256i& y, __m256i zeta) {
    // No reduction: t is below q in magnitude, so each layer grows coefficients by under q, which
    // is how inputs below q end below 9q.
    const __m256i t = montgomeryMultiply(y, zeta);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

// Inverse butterfly: (x, y) -> (reduce(x + y), zeta (x - y)).
QOR_AVX2 inline void inverseButterfly(__m256i& x, __m256i& y, __m256i zeta) {
    const __m256i t = x;
    // Sums are reduced so they cannot double layer after layer; differences shrink through the
    // Montgomery product.
    x = reduce32(_mm256_add_epi32(t, y));
    y = montgomeryMultiply(_mm256_sub_epi32(t, y), zeta);
}

}  // namespace

// Memory is visited twice per transform. Pass one covers the layers with distances 128, 64 and
// 32 on eight vectors at a time (vectors v, v+4, ..., v+28); pass two covers distances 16 and 8
// and, after a transpose, 4, 2 and 1 on each block of 64 coefficients. Vector v holds
// coefficients 8v..8v+7.
QOR_AVX2 void nttAvx2(int32_t a[kN]) {
    // Vector first + 4m starts at coefficient 8 * first + 32m, so u[m] and u[m + 4] are 128 apart;
    // pairs 2 and 1 steps apart give distances 64 and 32.
    for (int first = 0; first < 4; ++first) {
        __m256i u[8];
        for (int m = 0; m < 8; ++m) {
            u[m] = load(a + 8 * (first + 4 * m));
        }
        // At these distances all eight lanes share a block, so one broadcast twiddle serves them;
        // kZetas[1], kZetas[2 + half] and kZetas[4 + quarter] are the portable loop's first seven
        // values.
        const __m256i zeta128 = _mm256_set1_epi32(kZetas[1]);
        for (int m = 0; m < 4; ++m) {
            forwardButterfly(u[m], u[m + 4], zeta128);
        }
        for (int half = 0; half < 2; ++half) {
            const __m256i zeta64 = _mm256_set1_epi32(kZetas[2 + half]);
            forwardButterfly(u[4 * half], u[4 * half + 2], zeta64);
            forwardButterfly(u[4 * half + 1], u[4 * half + 3], zeta64);
        }
        for (int quarter = 0; quarter < 4; ++quarter) {
            const __m256i zeta32 = _mm256_set1_epi32(kZetas[4 + quarter]);
            forwardButterfly(u[2 * quarter], u[2 * quarter + 1], zeta32);
        }
        for (int m = 0; m < 8; ++m) {
            store(a + 8 * (first + 4 * m), u[m]);
        }
    }
    // A block is 8 consecutive vectors. Vectors 2 apart are distance 16, using kZetas[8 + 2 *
    // block + half], and neighbours are distance 8, using kZetas[16 + 4 * block + quarter],
    // matching the portable count.
    for (int block = 0; block < 4; ++block) {
        int32_t* base = a + 64 * block;
        const int group = 8 * block;
        __m256i u[8];
        for (int i = 0; i < 8; ++i) {
            u[i] = load(base + 8 * i);
        }
        for (int half = 0; half < 2; ++half) {
            const __m256i zeta16 = _mm256_set1_epi32(kZetas[8 + 2 * block + half]);
            forwardButterfly(u[4 * half], u[4 * half + 2], zeta16);
            forwardButterfly(u[4 * half + 1], u[4 * half + 3], zeta16);
        }
        for (int quarter = 0; quarter < 4; ++quarter) {
            const __m256i zeta8 = _mm256_set1_epi32(kZetas[16 + 4 * block + quarter]);
            forwardButterfly(u[2 * quarter], u[2 * quarter + 1], zeta8);
        }
        // Now lane g of u[i] holds coefficient i of group g, and group = 8 * block picks this
        // block's eight twiddles from each 32-entry table.
        transpose8x8(u);
        const __m256i zeta4 = load(kGroupZetas.forward4.data() + group);
        for (int i = 0; i < 4; ++i) {
            forwardButterfly(u[i], u[i + 4], zeta4);
        }
        for (int r = 0; r < 2; ++r) {
            const __m256i zeta2 = load(kGroupZetas.forward2[r].data() + group);
            forwardButterfly(u[4 * r], u[4 * r + 2], zeta2);
            forwardButterfly(u[4 * r + 1], u[4 * r + 3], zeta2);
        }
        for (int r = 0; r < 4; ++r) {
            const __m256i zeta1 = load(kGroupZetas.forward1[r].data() + group);
            forwardButterfly(u[2 * r], u[2 * r + 1], zeta1);
        }
        transpose8x8(u);
        for (int i = 0; i < 8; ++i) {
            store(base + 8 * i, u[i]);
        }
    }
}

// The forward passes in reverse; the final scaling joins the second pass.
QOR_AVX2 void inverseNttToMontAvx2(int32_t a[kN]) {
    for (int block = 0; block < 4; ++block) {
        int32_t* base = a + 64 * block;
        const int group = 8 * block;
        __m256i u[8];
        for (int i = 0; i < 8; ++i) {
            u[i] = load(base + 8 * i);
        }
        transpose8x8(u);
        for (int r = 0; r < 4; ++r) {
            const __m256i zeta1 = load(kGroupZetas.inverse1[r].data() + group);
            inverseButterfly(u[2 * r], u[2 * r + 1], zeta1);
        }
        for (int r = 0; r < 2; ++r) {
            const __m256i zeta2 = load(kGroupZetas.inverse2[r].data() + group);
            inverseButterfly(u[4 * r], u[4 * r + 2], zeta2);
            inverseButterfly(u[4 * r + 1], u[4 * r + 3], zeta2);
        }
        const __m256i zeta4 = load(kGroupZetas.inverse4.data() + group);
        for (int i = 0; i < 4; ++i) {
            inverseButterfly(u[i], u[i + 4], zeta4);
        }
        transpose8x8(u);
        for (int quarter = 0; quarter < 4; ++quarter) {
            // The portable inverse counts k down from 256, so the distance-8 block starting at 16m
            // uses -kZetas[31 - m] with m = 4 * block + quarter; distance 16 likewise uses
            // -kZetas[15 - m].
            const __m256i zeta8 = _mm256_set1_epi32(-kZetas[31 - 4 * block - quarter]);
            inverseButterfly(u[2 * quarter], u[2 * quarter + 1], zeta8);
        }
        for (int half = 0; half < 2; ++half) {
            const __m256i zeta16 = _mm256_set1_epi32(-kZetas[15 - 2 * block - half]);
            inverseButterfly(u[4 * half], u[4 * half + 2], zeta16);
            inverseButterfly(u[4 * half + 1], u[4 * half + 3], zeta16);
        }
        for (int i = 0; i < 8; ++i) {
            store(base + 8 * i, u[i]);
        }
    }
    // The final kInverseScale multiply is fused into the stores of the strided pass instead of
    // taking a separate sweep.
    const __m256i scale = _mm256_set1_epi32(kInverseScale);
    for (int first = 0; first < 4; ++first) {
        __m256i u[8];
        for (int m = 0; m < 8; ++m) {
            u[m] = load(a + 8 * (first + 4 * m));
        }
        for (int quarter = 0; quarter < 4; ++quarter) {
            const __m256i zeta32 = _mm256_set1_epi32(-kZetas[7 - quarter]);
            inverseButterfly(u[2 * quarter], u[2 * quarter + 1], zeta32);
        }
        for (int half = 0; half < 2; ++half) {
            const __m256i zeta64 = _mm256_set1_epi32(-kZetas[3 - half]);
            inverseButterfly(u[4 * half], u[4 * half + 2], zeta64);
            inverseButterfly(u[4 * half + 1], u[4 * half + 3], zeta64);
        }
        const __m256i zeta128 = _mm256_set1_epi32(-kZetas[1]);
        for (int m = 0; m < 4; ++m) {
            inverseButterfly(u[m], u[m + 4], zeta128);
        }
        for (int m = 0; m < 8; ++m) {
            store(a + 8 * (first + 4 * m), montgomeryMultiply(u[m], scale));
        }
    }
}

// Each product is reduced alone and the terms are added with wrapping 32-bit adds and no final
// reduction, as in the portable loop; count 0 stores zeros. Terms below q keep up to 256 terms
// within int32, since 256q = 2145386752.
QOR_AVX2 void dotMontgomeryAvx2(int32_t out[kN], const int32_t* const a[], const int32_t* const b[],
                                int count) {
    for (int i = 0; i < kN; i += 8) {
        __m256i sum = _mm256_setzero_si256();
        for (int j = 0; j < count; ++j) {
            sum = _mm256_add_epi32(sum, montgomeryMultiply(load(a[j] + i), load(b[j] + i)));
        }
        store(out + i, sum);
    }
}

}  // namespace Crypto::MlDsa
