/*
 * Turns seeds into polynomials by running SHAKE over them and keeping or mapping the output bytes:
 * expandA fills the matrix directly in the NTT domain, expandS the short secret vectors s1 and s2,
 * expandMask the masking vector y, and sampleInBall the sparse challenge c. Each public sampler
 * copies its input into a local seed buffer and appends two index bytes, so outputs differ only by
 * index. Buffers of secret-derived bytes are wiped before return. expandMask takes a four-way
 * SHAKE256 path when the CPU reports AVX2.
 */
#include "crypto/ml_dsa65_sampling.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/fips202.h"
#include "crypto/keccak_x4.h"
#include "crypto/ml_dsa65_packing.h"
#include "crypto/wipe.h"

namespace Crypto::MlDsa {
namespace {

// RejNTTPoly: 3-byte little-endian candidates with the top bit cleared, kept when below q.
void rejectionSampleNtt(Poly& out, const unsigned char seed[kSeedBytes + 2]) {
    // The XOF keeps its state across squeezes, so each outer pass continues one output stream; the
    // loop ends only once all kN coefficients are accepted.
    Shake128 xof;
    xof.absorb(seed, kSeedBytes + 2);
    unsigned char block[kShake128Rate];
    int count = 0;
    while (count < kN) {
        xof.squeeze(block, sizeof(block));
        // Only whole 3-byte groups are read; leftover bytes at the end of a block are not carried
        // into the next block.
        for (std::size_t i = 0; i + 3 <= sizeof(block) && count < kN; i += 3) {
            // Masking with 0x7FFFFF keeps 23 bits; e.g. bytes 01 00 80 give 0x800001 & 0x7FFFFF =
            // 1, which is kept because 1 < q.
            const int32_t candidate =
                (block[i] | (block[i + 1] << 8) | (block[i + 2] << 16)) & 0x7FFFFF;
            if (candidate < kQ) {
                out.c[count++] = candidate;
            }
        }
    }
}

// RejBoundedPoly for eta = 4: each half-byte below 9 gives the coefficient 4 - half-byte.
void rejectionSampleEta(Poly& out, const unsigned char seed[kCrhBytes + 2]) {
    Shake256 xof;
    xof.absorb(seed, kCrhBytes + 2);
    unsigned char block[kShake256Rate];
    int count = 0;
    while (count < kN) {
        xof.squeeze(block, sizeof(block));
        for (std::size_t i = 0; i < sizeof(block) && count < kN; ++i) {
            const int32_t low = block[i] & 15;
            const int32_t high = block[i] >> 4;
            // Half-bytes 9..15 are rejected, so accepted values 0..8 map to kEta - value in [-4,
            // 4]; e.g. byte 0x2B gives low 11 (rejected) and high 2 (coefficient 2).
            if (low < 9) {
                out.c[count++] = kEta - low;
            }
            // Checking count again stops the high half-byte from writing past kN when the low
            // half-byte filled the last slot.
            if (high < 9 && count < kN) {
                out.c[count++] = kEta - high;
            }
        }
    }
    wipe(block, sizeof(block));
}

}  // namespace

void expandA(Matrix& a, const unsigned char rho[kSeedBytes]) {
    unsigned char seed[kSeedBytes + 2];
    std::memcpy(seed, rho, kSeedBytes);
    for (int r = 0; r < kK; ++r) {
        for (int s = 0; s < kL; ++s) {
            // The first extra byte is the column s and the second the row r; swapping them would
            // transpose the matrix.
            seed[kSeedBytes] = static_cast<unsigned char>(s);
            seed[kSeedBytes + 1] = static_cast<unsigned char>(r);
            rejectionSampleNtt(a[r][s], seed);
        }
    }
}

void expandS(PolyVecL& s1, PolyVecK& s2, const unsigned char rhoPrime[kCrhBytes]) {
    unsigned char seed[kCrhBytes + 2];
    std::memcpy(seed, rhoPrime, kCrhBytes);
    // One counter runs over both vectors: 0..kL-1 fill s1, kL..kL+kK-1 fill s2, and the second
    // index byte stays 0.
    for (int r = 0; r < kL + kK; ++r) {
        seed[kCrhBytes] = static_cast<unsigned char>(r);
        seed[kCrhBytes + 1] = 0;
        rejectionSampleEta(r < kL ? s1[r] : s2[r - kL], seed);
    }
    wipe(seed, sizeof(seed));
}

void expandMask(PolyVecL& y, const unsigned char rhoPrime[kCrhBytes], uint16_t kappa) {
    unsigned char seed[kCrhBytes + 2];
    unsigned char bytes[kPolyZBytes];
    std::memcpy(seed, rhoPrime, kCrhBytes);
    int r = 0;
    // This path fills y[0..3] at once, so it needs kL >= 4; the scalar loop then resumes at r = 4
    // for the rest.
    if (cpuHasAvx2()) {
        // The first four polynomials through four parallel SHAKE256 instances.
        unsigned char seeds[4][kCrhBytes + 2];
        unsigned char outputs[4][kPolyZBytes];
        const unsigned char* in[4];
        unsigned char* out[4];
        for (int i = 0; i < 4; ++i) {
            // Each nonce is kappa + index taken as 16 bits and stored little-endian; e.g. kappa
            // 65534 with i = 3 wraps to 1, giving bytes 01 00.
            const uint16_t index = static_cast<uint16_t>(kappa + i);
            std::memcpy(seeds[i], rhoPrime, kCrhBytes);
            seeds[i][kCrhBytes] = static_cast<unsigned char>(index);
            seeds[i][kCrhBytes + 1] = static_cast<unsigned char>(index >> 8);
            in[i] = seeds[i];
            out[i] = outputs[i];
        }
        // The four seeds are built exactly as the scalar loop would build them for the same index.
        shake256x4(in, kCrhBytes + 2, out, kPolyZBytes);
        for (int i = 0; i < 4; ++i) {
            unpackZ(y[i], outputs[i]);
        }
        wipe(seeds, sizeof(seeds));
        wipe(outputs, sizeof(outputs));
        r = 4;
    }
    for (; r < kL; ++r) {
        const uint16_t index = static_cast<uint16_t>(kappa + r);
        seed[kCrhBytes] = static_cast<unsigned char>(index);
        seed[kCrhBytes + 1] = static_cast<unsigned char>(index >> 8);
        // The whole kPolyZBytes output is taken in one call and unpacked, with no rejection step.
        shake256(seed, sizeof(seed), bytes, sizeof(bytes));
        unpackZ(y[r], bytes);
    }
    wipe(seed, sizeof(seed));
    wipe(bytes, sizeof(bytes));
}

// The first 8 XOF bytes form a little-endian 64-bit word whose low bits supply the signs, one
// consumed per placed entry.
void sampleInBall(Poly& c, const unsigned char challenge[kChallengeBytes]) {
    Shake256 xof;
    xof.absorb(challenge, kChallengeBytes);
    unsigned char signBytes[8];
    xof.squeeze(signBytes, sizeof(signBytes));
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) {
        signs |= static_cast<uint64_t>(signBytes[i]) << (8 * i);
    }
    std::memset(c.c, 0, sizeof(c.c));
    // For each of the last kTau positions i, a value at j <= i moves to i and j receives +-1;
    // since c[i] is still zero before its step, every step adds one nonzero entry, giving exactly
    // kTau.
    for (int i = kN - kTau; i < kN; ++i) {
        unsigned char j;
        do {
            // One byte is drawn at a time, so j is in 0..255; because i < kN, a draw can always be
            // accepted.
            xof.squeeze(&j, 1);
        } while (j > i);
        c.c[i] = c.c[j];
        // A sign bit of 1 gives -1 and a bit of 0 gives +1.
        c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

}  // namespace Crypto::MlDsa
