/*
 * Holds the scalar transforms and Montgomery products, plus dispatchers that choose the AVX2
 * versions on each call through cpuHasAvx2(). The forward loop walks distances 128 down to 1,
 * taking kZetas[1..255] in order. The inverse walks back up with negated twiddles from kZetas[255]
 * down, then scales. pointwiseMontgomery is dotMontgomery with a single term.
 */
#include "crypto/ml_dsa65_ntt.h"

#include "crypto/ml_dsa65_avx2.h"
#include "crypto/ml_dsa65_reduce.h"
#include "crypto/ml_dsa65_zetas.h"

namespace Crypto::MlDsa {

void nttPortable(int32_t a[kN]) {
    // k is pre-incremented, so kZetas[0] is never read; the 1 + 2 + ... + 128 = 255 blocks end
    // with k = 255.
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

void inverseNttToMontPortable(int32_t a[kN]) {
    // Pre-decrementing from 256 makes the first twiddle -kZetas[255] and the last -kZetas[1], the
    // forward order reversed.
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

void dotMontgomeryPortable(int32_t out[kN], const int32_t* const a[], const int32_t* const b[],
                           int count) {
    for (int i = 0; i < kN; ++i) {
        int32_t sum = 0;
        for (int j = 0; j < count; ++j) {
            sum += montgomeryReduce(static_cast<int64_t>(a[j][i]) * b[j][i]);
        }
        out[i] = sum;
    }
}

void ntt(int32_t a[kN]) {
    // The CPU check runs on every call, so callers never choose a path themselves.
    if (cpuHasAvx2()) {
        nttAvx2(a);
    } else {
        nttPortable(a);
    }
}

void inverseNttToMont(int32_t a[kN]) {
    if (cpuHasAvx2()) {
        inverseNttToMontAvx2(a);
    } else {
        inverseNttToMontPortable(a);
    }
}

void dotMontgomery(int32_t out[kN], const int32_t* const a[], const int32_t* const b[], int count) {
    if (cpuHasAvx2()) {
        dotMontgomeryAvx2(out, a, b, count);
    } else {
        dotMontgomeryPortable(out, a, b, count);
    }
}

void pointwiseMontgomery(int32_t out[kN], const int32_t a[kN], const int32_t b[kN]) {
    // One-element pointer arrays let the single product reuse the dot-product code.
    const int32_t* const as[1] = {a};
    const int32_t* const bs[1] = {b};
    dotMontgomery(out, as, bs, 1);
}

}  // namespace Crypto::MlDsa
