/*
 * Runs four Keccak-f[1600] permutations side by side with AVX2, each 256-bit vector holding the
 * same lane of the four states, and builds a four-way SHAKE256 on it for inputs shorter than one
 * block. The permutation loads all 25 lanes into local vectors, runs the 24 rounds with theta, rho
 * and pi merged into one step followed by chi and iota, and stores the lanes back. shake256x4
 * writes each padded input straight into a zeroed state, so absorbing needs no permutation of its
 * own. It then alternates one permutation with copying up to one rate of output per instance.
 */
#include "crypto/keccak_x4.h"

#include <immintrin.h>

#include <cstring>
#include <stdexcept>

#include "crypto/fips202.h"
#include "crypto/keccak.h"
#include "crypto/wipe.h"

// Only the marked functions are compiled for AVX2, so the rest of the program still builds for
// processors without it; callers check cpuHasAvx2() before reaching this code.
#define QOR_AVX2 __attribute__((target("avx2")))

namespace Crypto {
namespace {

// Rotates each 64-bit element left by N. N == 0 returns v unchanged, so no shift by 64 is ever
// generated.
template <int N>
QOR_AVX2 inline __m256i rotl(__m256i v) {
    if constexpr (N == 0) {
        return v;
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
    }
}

// Grouped as two independent pairs, so the first two XORs do not wait on each other.
QOR_AVX2 inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// s[lane] is four consecutive words, one per instance; the unaligned load accepts any caller's
// alignment.
QOR_AVX2 inline __m256i loadLane(const uint64_t lane[4]) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane));
}

QOR_AVX2 inline void storeLane(uint64_t lane[4], __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), v);
}

}  // namespace

// Takes s[lane][instance]; all four states advance through the same round in the same instruction.
QOR_AVX2 void keccakF1600x4(uint64_t s[25][4]) {
    __m256i a0 = loadLane(s[0]), a1 = loadLane(s[1]), a2 = loadLane(s[2]), a3 = loadLane(s[3]),
            a4 = loadLane(s[4]), a5 = loadLane(s[5]), a6 = loadLane(s[6]), a7 = loadLane(s[7]),
            a8 = loadLane(s[8]), a9 = loadLane(s[9]), a10 = loadLane(s[10]), a11 = loadLane(s[11]),
            a12 = loadLane(s[12]), a13 = loadLane(s[13]), a14 = loadLane(s[14]),
            a15 = loadLane(s[15]), a16 = loadLane(s[16]), a17 = loadLane(s[17]),
            a18 = loadLane(s[18]), a19 = loadLane(s[19]), a20 = loadLane(s[20]),
            a21 = loadLane(s[21]), a22 = loadLane(s[22]), a23 = loadLane(s[23]),
            a24 = loadLane(s[24]);
    // Theta: c_x is the parity of column x, and d_x = c_{x-1} xor rotl1(c_{x+1}) with indexes
    // taken mod 5, e.g. d0 uses c4 and c1.
    for (int round = 0; round < kKeccakRounds; ++round) {
        // Column x is lanes x, x+5, x+10, x+15 and x+20, because lane (x, y) sits at x + 5y.
        const __m256i c0 = xor5(a0, a5, a10, a15, a20);
        const __m256i c1 = xor5(a1, a6, a11, a16, a21);
        const __m256i c2 = xor5(a2, a7, a12, a17, a22);
        const __m256i c3 = xor5(a3, a8, a13, a18, a23);
        const __m256i c4 = xor5(a4, a9, a14, a19, a24);
        const __m256i d0 = _mm256_xor_si256(c4, rotl<1>(c1));
        const __m256i d1 = _mm256_xor_si256(c0, rotl<1>(c2));
        const __m256i d2 = _mm256_xor_si256(c1, rotl<1>(c3));
        const __m256i d3 = _mm256_xor_si256(c2, rotl<1>(c4));
        const __m256i d4 = _mm256_xor_si256(c3, rotl<1>(c0));
        // Each b applies theta's d, then the rho rotation of lane (x, y), and stores it at its pi
        // position (y, 2x + 3y mod 5). For example a6 = (1, 1) moves to (1, 0), which is b1,
        // rotated by 44.
        const __m256i b0 = rotl<0>(_mm256_xor_si256(a0, d0));
        const __m256i b1 = rotl<44>(_mm256_xor_si256(a6, d1));
        const __m256i b2 = rotl<43>(_mm256_xor_si256(a12, d2));
        const __m256i b3 = rotl<21>(_mm256_xor_si256(a18, d3));
        const __m256i b4 = rotl<14>(_mm256_xor_si256(a24, d4));
        const __m256i b5 = rotl<28>(_mm256_xor_si256(a3, d3));
        const __m256i b6 = rotl<20>(_mm256_xor_si256(a9, d4));
        const __m256i b7 = rotl<3>(_mm256_xor_si256(a10, d0));
        const __m256i b8 = rotl<45>(_mm256_xor_si256(a16, d1));
        const __m256i b9 = rotl<61>(_mm256_xor_si256(a22, d2));
        const __m256i b10 = rotl<1>(_mm256_xor_si256(a1, d1));
        const __m256i b11 = rotl<6>(_mm256_xor_si256(a7, d2));
        const __m256i b12 = rotl<25>(_mm256_xor_si256(a13, d3));
        const __m256i b13 = rotl<8>(_mm256_xor_si256(a19, d4));
        const __m256i b14 = rotl<18>(_mm256_xor_si256(a20, d0));
        const __m256i b15 = rotl<27>(_mm256_xor_si256(a4, d4));
        const __m256i b16 = rotl<36>(_mm256_xor_si256(a5, d0));
        const __m256i b17 = rotl<10>(_mm256_xor_si256(a11, d1));
        const __m256i b18 = rotl<15>(_mm256_xor_si256(a17, d2));
        const __m256i b19 = rotl<56>(_mm256_xor_si256(a23, d3));
        const __m256i b20 = rotl<62>(_mm256_xor_si256(a2, d2));
        const __m256i b21 = rotl<55>(_mm256_xor_si256(a8, d3));
        const __m256i b22 = rotl<39>(_mm256_xor_si256(a14, d4));
        const __m256i b23 = rotl<41>(_mm256_xor_si256(a15, d0));
        const __m256i b24 = rotl<2>(_mm256_xor_si256(a21, d1));
        // Chi works on each row of five: a_x = b_x xor (not b_{x+1} and b_{x+2}).
        // _mm256_andnot_si256(p, q) computes (not p) and q.
        a0 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        a5 = _mm256_xor_si256(b5, _mm256_andnot_si256(b6, b7));
        a6 = _mm256_xor_si256(b6, _mm256_andnot_si256(b7, b8));
        a7 = _mm256_xor_si256(b7, _mm256_andnot_si256(b8, b9));
        a8 = _mm256_xor_si256(b8, _mm256_andnot_si256(b9, b5));
        a9 = _mm256_xor_si256(b9, _mm256_andnot_si256(b5, b6));
        a10 = _mm256_xor_si256(b10, _mm256_andnot_si256(b11, b12));
        a11 = _mm256_xor_si256(b11, _mm256_andnot_si256(b12, b13));
        a12 = _mm256_xor_si256(b12, _mm256_andnot_si256(b13, b14));
        a13 = _mm256_xor_si256(b13, _mm256_andnot_si256(b14, b10));
        a14 = _mm256_xor_si256(b14, _mm256_andnot_si256(b10, b11));
        a15 = _mm256_xor_si256(b15, _mm256_andnot_si256(b16, b17));
        a16 = _mm256_xor_si256(b16, _mm256_andnot_si256(b17, b18));
        a17 = _mm256_xor_si256(b17, _mm256_andnot_si256(b18, b19));
        a18 = _mm256_xor_si256(b18, _mm256_andnot_si256(b19, b15));
        a19 = _mm256_xor_si256(b19, _mm256_andnot_si256(b15, b16));
        a20 = _mm256_xor_si256(b20, _mm256_andnot_si256(b21, b22));
        a21 = _mm256_xor_si256(b21, _mm256_andnot_si256(b22, b23));
        a22 = _mm256_xor_si256(b22, _mm256_andnot_si256(b23, b24));
        a23 = _mm256_xor_si256(b23, _mm256_andnot_si256(b24, b20));
        a24 = _mm256_xor_si256(b24, _mm256_andnot_si256(b20, b21));
        // Iota: the round's constant is broadcast to all four instances; the cast only changes
        // signedness for the intrinsic.
        a0 = _mm256_xor_si256(
            a0, _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round])));
    }
    storeLane(s[0], a0), storeLane(s[1], a1), storeLane(s[2], a2), storeLane(s[3], a3);
    storeLane(s[4], a4), storeLane(s[5], a5), storeLane(s[6], a6), storeLane(s[7], a7);
    storeLane(s[8], a8), storeLane(s[9], a9), storeLane(s[10], a10), storeLane(s[11], a11);
    storeLane(s[12], a12), storeLane(s[13], a13), storeLane(s[14], a14), storeLane(s[15], a15);
    storeLane(s[16], a16), storeLane(s[17], a17), storeLane(s[18], a18), storeLane(s[19], a19);
    storeLane(s[20], a20), storeLane(s[21], a21), storeLane(s[22], a22), storeLane(s[23], a23);
    storeLane(s[24], a24);
}

// The whole absorb phase is one padded block per instance, because every input is shorter than the
// rate.
void shake256x4(const unsigned char* const in[4], std::size_t inSize, unsigned char* const out[4],
                std::size_t outSize) {
    constexpr std::size_t kRate = kShake256Rate;
    constexpr uint8_t kShakeDomain = 0x1F;
    // At least one byte of the block must stay free for the domain byte, so with a rate of 136 the
    // largest inSize is 135.
    if (inSize >= kRate) {
        throw std::invalid_argument("shake256x4 takes inputs shorter than one block");
    }
    // Starting from zero lets the padded block be copied in instead of XORed into the state.
    alignas(32) uint64_t state[25][4] = {};
    unsigned char block[kRate];
    for (int instance = 0; instance < 4; ++instance) {
        // block is reused for each instance, so it is cleared every time. With inSize 0 the copy
        // is skipped, so in[instance] is never read.
        std::memset(block, 0, sizeof(block));
        if (inSize > 0) {
            std::memcpy(block, in[instance], inSize);
        }
        // The domain byte follows the message and 0x80 closes the rate. With inSize 135 both land
        // on byte 135, which becomes 0x1F ^ 0x80 = 0x9F.
        block[inSize] ^= kShakeDomain;
        block[kRate - 1] ^= 0x80;
        // The 136-byte block fills 17 lanes. memcpy uses host byte order, which on AVX2 processors
        // is the little-endian lane order Keccak expects.
        for (std::size_t lane = 0; lane < kRate / 8; ++lane) {
            std::memcpy(&state[lane][instance], block + 8 * lane, 8);
        }
    }
    // Each turn first permutes, since the padded block has not been permuted yet, then hands out
    // at most one rate. For example outSize 200 takes 136 bytes, then 64.
    for (std::size_t done = 0; done < outSize;) {
        keccakF1600x4(state);
        const std::size_t take = outSize - done < kRate ? outSize - done : kRate;
        for (int instance = 0; instance < 4; ++instance) {
            // The rate lanes of one instance are gathered back into bytes in lane order.
            for (std::size_t lane = 0; lane < kRate / 8; ++lane) {
                std::memcpy(block + 8 * lane, &state[lane][instance], 8);
            }
            std::memcpy(out[instance] + done, block, take);
        }
        done += take;
    }
    // Clears the input and output bytes still held in the local buffers.
    wipe(block, sizeof(block));
    wipe(state, sizeof(state));
}

}  // namespace Crypto
