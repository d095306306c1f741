#pragma once

#include <cstddef>
#include <cstdint>

namespace Pow {

// Constants of the yespower 1.0 core shared by the reference and the optimised implementation.

constexpr uint32_t kYespowerMinN = 1024;
constexpr uint32_t kYespowerMaxN = 524288;
constexpr uint32_t kYespowerMinR = 8;
constexpr uint32_t kYespowerMaxR = 32;

constexpr std::size_t kSubBlockSize = 64;  // 16 little-endian 32-bit words
constexpr std::size_t kSboxSize = 32768;   // one of the three S-boxes
constexpr std::size_t kSboxAreaSize = 3 * kSboxSize;
constexpr uint32_t kSboxRunN = kSboxAreaSize / 128;  // the S-box run fills S as a table, r = 1
constexpr uint32_t kSboxOffsetMask = 0x7FF0;         // byte offset of a 16-byte S-box entry
constexpr std::size_t kSboxWriteMask = kSboxSize - 1;
constexpr int kPwxRounds = 3;

// Memory injection: one 8-byte chunk of the memory string per block transformation.
constexpr std::size_t kMemoryChunks = 414;
constexpr uint32_t kPhaseKeys[3] = {0x243F6A88, 0x85A308D3, 0x13198A2E};
constexpr uint32_t kCallMultiplier = 0x9E3779B9;
constexpr uint32_t kPhaseCountMultiplier = 0x7F4A7C15;

inline uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Stored word k of a sub-block holds natural word (5k mod 16); natural word n is at (13n mod 16).
inline uint32_t storedPosition(uint32_t naturalWord) {
    return (13 * naturalWord) & 15;
}

// The two natural word indices (w1, w2) of a block of r sub-block pairs that one injection
// changes, from the block's natural words 0, 16r and 32r - 1.
struct InjectionTarget {
    uint32_t w1;
    uint32_t w2;
};
inline InjectionTarget injectionTarget(uint32_t r, uint32_t phase, uint64_t callCount,
                                       uint32_t phaseCount, uint32_t first, uint32_t middle,
                                       uint32_t last) {
    const uint32_t t =
        kPhaseKeys[phase] ^ (static_cast<uint32_t>(callCount + 1) * kCallMultiplier) ^ first ^
        ((phaseCount + 1) * kPhaseCountMultiplier) ^ rotl32(middle, 7) ^ rotl32(last, 17);
    const uint32_t mask = 32 * r - 1;
    const uint32_t w1 = t & mask;
    const uint32_t w2 = (w1 + (((t >> 16) & mask) | 1)) & mask;
    return InjectionTarget{w1, w2};
}

// Nloop of SMix2: ceil((N + 2) / 3) rounded up to an even count.
inline uint32_t smix2Loops(uint32_t N) {
    return ((N + 2) / 3 + 1) & ~1u;
}

inline bool yespowerParamsValid(uint32_t N, uint32_t r) {
    return N >= kYespowerMinN && N <= kYespowerMaxN && (N & (N - 1)) == 0 && r >= kYespowerMinR &&
           r <= kYespowerMaxR;
}

}  // namespace Pow
