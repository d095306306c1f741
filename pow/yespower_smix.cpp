#include "pow/yespower_smix.h"

#include <emmintrin.h>

#include <cstring>

#include "pow/yespower_constants.h"

namespace Pow {

#define QOR_INLINE inline __attribute__((always_inline))

namespace {

// One 64-byte sub-block in stored order: stored words 0-3, 4-7, 8-11, 12-15. In this layout each
// register is one row of the Salsa20 diagonal form, and register j holds pwxform lanes (j, 0)
// and (j, 1).
struct SubBlock {
    __m128i a, b, c, d;
};

QOR_INLINE SubBlock load(const unsigned char* p) {
    const auto* q = reinterpret_cast<const __m128i*>(p);
    return {_mm_load_si128(q), _mm_load_si128(q + 1), _mm_load_si128(q + 2), _mm_load_si128(q + 3)};
}

QOR_INLINE void store(unsigned char* p, const SubBlock& x) {
    auto* q = reinterpret_cast<__m128i*>(p);
    _mm_store_si128(q, x.a);
    _mm_store_si128(q + 1, x.b);
    _mm_store_si128(q + 2, x.c);
    _mm_store_si128(q + 3, x.d);
}

// Non-temporal: keeps the write-once table out of the cache.
QOR_INLINE void streamStore(unsigned char* p, const SubBlock& x) {
    auto* q = reinterpret_cast<__m128i*>(p);
    _mm_stream_si128(q, x.a);
    _mm_stream_si128(q + 1, x.b);
    _mm_stream_si128(q + 2, x.c);
    _mm_stream_si128(q + 3, x.d);
}

QOR_INLINE void xorInto(SubBlock& x, const SubBlock& y) {
    x.a = _mm_xor_si128(x.a, y.a);
    x.b = _mm_xor_si128(x.b, y.b);
    x.c = _mm_xor_si128(x.c, y.c);
    x.d = _mm_xor_si128(x.d, y.d);
}

template <int n>
QOR_INLINE __m128i rotl(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// Salsa20 with one double round on a stored-order sub-block, feed-forward included.
QOR_INLINE void salsa20_2(SubBlock& x) {
    __m128i x0 = x.a;  // natural words 0, 5, 10, 15
    __m128i x1 = x.b;  // 4, 9, 14, 3
    __m128i x2 = x.c;  // 8, 13, 2, 7
    __m128i x3 = x.d;  // 12, 1, 6, 11
    // Column round.
    x1 = _mm_xor_si128(x1, rotl<7>(_mm_add_epi32(x0, x3)));
    x2 = _mm_xor_si128(x2, rotl<9>(_mm_add_epi32(x1, x0)));
    x3 = _mm_xor_si128(x3, rotl<13>(_mm_add_epi32(x2, x1)));
    x0 = _mm_xor_si128(x0, rotl<18>(_mm_add_epi32(x3, x2)));
    // Turn the rows so that the row round works lane-wise.
    x1 = _mm_shuffle_epi32(x1, 0x93);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x39);
    // Row round.
    x3 = _mm_xor_si128(x3, rotl<7>(_mm_add_epi32(x0, x1)));
    x2 = _mm_xor_si128(x2, rotl<9>(_mm_add_epi32(x3, x0)));
    x1 = _mm_xor_si128(x1, rotl<13>(_mm_add_epi32(x2, x3)));
    x0 = _mm_xor_si128(x0, rotl<18>(_mm_add_epi32(x1, x2)));
    x1 = _mm_shuffle_epi32(x1, 0x39);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x93);
    x.a = _mm_add_epi32(x.a, x0);
    x.b = _mm_add_epi32(x.b, x1);
    x.c = _mm_add_epi32(x.c, x2);
    x.d = _mm_add_epi32(x.d, x3);
}

// Both 32-bit halves of lane (j, 0) masked at once; the low half selects the S0 entry, the high
// half the S1 entry.
constexpr uint64_t kBothHalvesMask = (uint64_t(kSboxOffsetMask) << 32) | kSboxOffsetMask;

// The mask in a register the optimiser cannot see through, so that it keeps one 64-bit AND
// instead of splitting it into two 32-bit ones.
QOR_INLINE uint64_t bothHalvesMask() {
    uint64_t mask = kBothHalvesMask;
    __asm__("" : "+r"(mask));
    return mask;
}

// t ^= y as two separate XORs into t: stops the optimiser from first combining two loaded
// operands, which costs an extra register copy per row.
QOR_INLINE void xorIntoKeepOrder(SubBlock& t, const unsigned char* p) {
    const SubBlock y = load(p);
    xorInto(t, y);
    __asm__("" : "+x"(t.a), "+x"(t.b), "+x"(t.c), "+x"(t.d));
}

// One pwxform step on the two lanes of a register: (hi * lo + S0[p0]) ^ S1[p1] per 64-bit lane.
QOR_INLINE __m128i pwxLanes(__m128i x, const unsigned char* s0, const unsigned char* s1,
                            uint64_t bothHalvesMask) {
    const uint64_t offsets = uint64_t(_mm_cvtsi128_si64(x)) & bothHalvesMask;
    const __m128i add = _mm_load_si128(reinterpret_cast<const __m128i*>(s0 + uint32_t(offsets)));
    const __m128i mix = _mm_load_si128(reinterpret_cast<const __m128i*>(s1 + (offsets >> 32)));
    x = _mm_mul_epu32(x, _mm_shuffle_epi32(x, 0xB1));
    return _mm_xor_si128(_mm_add_epi64(x, add), mix);
}

// Register k of a sub-block (a, b, c, d for k = 0..3).
template <int k>
QOR_INLINE __m128i& row(SubBlock& x) {
    if constexpr (k == 0) {
        return x.a;
    } else if constexpr (k == 1) {
        return x.b;
    } else if constexpr (k == 2) {
        return x.c;
    } else {
        return x.d;
    }
}

// Per-hash pointers, one entry per hash run side by side (kHashes is 1 or 2).
template <int kHashes>
using Pointers = unsigned char* [kHashes];
template <int kHashes>
using ConstPointers = const unsigned char* [kHashes];

// One pwxform step of register k in every hash; with kWrite the result goes to the S-box entry at
// byte offset `at` of S0 (even k) or S1 (odd k). The hashes are independent chains, so running
// them step by step lets their load and multiply latencies overlap; within one hash the order
// stays as it is, because a later register may read the entry an earlier one has just written.
template <int k, bool kWrite, int kHashes>
QOR_INLINE void pwxRow(SubBlock (&x)[kHashes], unsigned char* const (&s0)[kHashes],
                       unsigned char* const (&s1)[kHashes], std::size_t at, uint64_t m) {
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        row<k>(x[h]) = pwxLanes(row<k>(x[h]), s0[h], s1[h], m);
        if constexpr (kWrite) {
            _mm_store_si128(reinterpret_cast<__m128i*>((k % 2 == 0 ? s0[h] : s1[h]) + at),
                            row<k>(x[h]));
        }
    }
}

// pwxform with its S-box writes at offset w of S0 and S1 (w then advances by 64). The hashes
// share w: they follow the same schedule.
template <int kHashes>
QOR_INLINE void pwxform(SubBlock (&x)[kHashes], unsigned char* const (&s0)[kHashes],
                        unsigned char* const (&s1)[kHashes], std::size_t& w, uint64_t m) {
    // Round 0: every register is written.
    pwxRow<0, true>(x, s0, s1, w, m);
    pwxRow<1, true>(x, s0, s1, w, m);
    pwxRow<2, true>(x, s0, s1, w + 16, m);
    pwxRow<3, true>(x, s0, s1, w + 16, m);
    // Rounds 1 and 2: only the first two registers are written.
    pwxRow<0, true>(x, s0, s1, w + 32, m);
    pwxRow<1, true>(x, s0, s1, w + 32, m);
    pwxRow<2, false>(x, s0, s1, 0, m);
    pwxRow<3, false>(x, s0, s1, 0, m);
    pwxRow<0, true>(x, s0, s1, w + 48, m);
    pwxRow<1, true>(x, s0, s1, w + 48, m);
    pwxRow<2, false>(x, s0, s1, 0, m);
    pwxRow<3, false>(x, s0, s1, 0, m);
    w = (w + 64) & kSboxWriteMask;
}

// S-box pointers of every hash and the shared write offset; they persist across pwxform calls.
template <int kHashes>
struct Sboxes {
    unsigned char* s0[kHashes];
    unsigned char* s1[kHashes];
    unsigned char* s2[kHashes];
    std::size_t w;
};

// Calls step(i, S0, S1, w) for i = 0..count-1, rotating (S0, S1, S2) <- (S2, S0, S1) after
// each call. Unrolled by three so that the rotation costs nothing inside the loop.
template <int kHashes, typename Step>
QOR_INLINE void pwxformSequence(std::size_t count, Sboxes<kHashes>& sb, Step&& step) {
    Pointers<kHashes> a, b, c;
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        a[h] = sb.s0[h];
        b[h] = sb.s1[h];
        c[h] = sb.s2[h];
    }
    std::size_t w = sb.w;
    std::size_t i = 0;
#pragma GCC unroll 1
    for (; i + 3 <= count; i += 3) {
        step(i, a, b, w);
        step(i + 1, c, a, w);
        step(i + 2, b, c, w);
    }
    // At most two calls are left.
#pragma GCC unroll 1
    for (int left = 0; left < 2 && i < count; ++left, ++i) {
        step(i, a, b, w);
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            unsigned char* old = a[h];
            a[h] = c[h];
            c[h] = b[h];
            b[h] = old;
        }
    }
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        sb.s0[h] = a[h];
        sb.s1[h] = b[h];
        sb.s2[h] = c[h];
    }
    sb.w = w;
}

QOR_INLINE uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

QOR_INLINE void xor32(unsigned char* p, uint32_t value) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= value;
    std::memcpy(p, &v, 4);
}

// Byte offset of natural word w of a block in stored order.
QOR_INLINE std::size_t storedByteOffset(uint32_t w) {
    return std::size_t(w / 16) * 64 + 4 * storedPosition(w % 16);
}

struct Injection {
    const unsigned char* memory;
    uint64_t callCount;
    uint32_t phase;
    uint32_t phaseCount;

    void startPhase(uint32_t p) {
        phase = p;
        phaseCount = 0;
    }

    // XORs the next memory chunk into two words of the stored-order block x (2r sub-blocks).
    QOR_INLINE void apply(unsigned char* x, uint32_t r) {
        const uint32_t first = load32(x);                                      // natural word 0
        const uint32_t middle = load32(x + std::size_t(r) * 64);               // natural word 16r
        const uint32_t last = load32(x + (2 * std::size_t(r) - 1) * 64 + 12);  // word 32r - 1
        const InjectionTarget target =
            injectionTarget(r, phase, callCount, phaseCount, first, middle, last);
        const unsigned char* chunk = memory + 8 * (callCount % kMemoryChunks);
        xor32(x + storedByteOffset(target.w1), load32(chunk));
        xor32(x + storedByteOffset(target.w2), load32(chunk + 4));
        ++callCount;
        ++phaseCount;
    }
};

QOR_INLINE uint32_t integerify(const unsigned char* x, uint32_t r) {
    return load32(x + (2 * std::size_t(r) - 1) * 64);
}

// Wrap(x, i) = (x mod q) + (i - q), q the largest power of two <= i (i >= 2).
QOR_INLINE uint32_t wrap(uint32_t x, uint32_t i) {
    const uint32_t q = uint32_t(1) << (31 - __builtin_clz(i));
    return (x & (q - 1)) + (i - q);
}

// Table entries are read with a distance prefetch: the line BlockMix needs first (the last
// sub-block, XORed in at once), then the first kPrefetchDistance lines, then one line
// kPrefetchDistance ahead of each sub-block. A burst of the whole entry would fill the L1 miss
// buffers the S-box loads need, and fetch the first-needed line last.
constexpr std::size_t kPrefetchDistance = 6;

QOR_INLINE void prefetchLine(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

QOR_INLINE void prefetchEntryStart(const unsigned char* vj, std::size_t last) {
    prefetchLine(vj + last * 64);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kPrefetchDistance; ++i) {
        prefetchLine(vj + i * 64);
    }
}

// During sub-block i: the line kPrefetchDistance ahead. Near the end of the entry that line lies
// past it (a prefetch never faults); not clamping it saves a compare per sub-block.
QOR_INLINE void prefetchAhead(const unsigned char* vj, std::size_t i) {
    prefetchLine(vj + (i + kPrefetchDistance) * 64);
}

void naturalToStored(const unsigned char* natural, unsigned char* stored, std::size_t subBlocks) {
    for (std::size_t s = 0; s < subBlocks; ++s) {
        for (uint32_t k = 0; k < 16; ++k) {
            std::memcpy(stored + s * 64 + 4 * k, natural + s * 64 + 4 * ((5 * k) % 16), 4);
        }
    }
}

void storedToNatural(const unsigned char* stored, unsigned char* natural, std::size_t subBlocks) {
    for (std::size_t s = 0; s < subBlocks; ++s) {
        for (uint32_t k = 0; k < 16; ++k) {
            std::memcpy(natural + s * 64 + 4 * ((5 * k) % 16), stored + s * 64 + 4 * k, 4);
        }
    }
}

// The common end of both BlockMix_pwxform variants: `step(i, ...)` mixes sub-block i into t;
// every result is stored at `out`, the last one after Salsa20/2.
template <int kHashes, typename Step>
QOR_INLINE void blockMixTail(std::size_t last, Sboxes<kHashes>& sboxes, SubBlock (&t)[kHashes],
                             unsigned char* const (&out)[kHashes], Step& step) {
    pwxformSequence(
        last, sboxes,
        [&](std::size_t i, const auto& s0, const auto& s1, std::size_t& w)
            __attribute__((always_inline)) {
                step(i, s0, s1, w);
#pragma GCC unroll 2
                for (int h = 0; h < kHashes; ++h) {
                    store(out[h] + i * 64, t[h]);
                }
            });
    pwxformSequence(
        1, sboxes,
        [&](std::size_t, const auto& s0, const auto& s1, std::size_t& w)
            __attribute__((always_inline)) {
                step(last, s0, s1, w);
#pragma GCC unroll 2
                for (int h = 0; h < kHashes; ++h) {
                    salsa20_2(t[h]);
                    store(out[h] + last * 64, t[h]);
                }
            });
}

// BlockMix_pwxform of SMix1: input x (XOR V_j when kXorTable), output to `out`; with kStream the
// unmixed input x is also streamed to `streamTo` (the table entry of the non-temporal path).
template <uint32_t kR, bool kXorTable, bool kStream, int kHashes>
QOR_INLINE void blockMixSmix1(const unsigned char* const (&x)[kHashes],
                              const unsigned char* const (&vj)[kHashes],
                              unsigned char* const (&out)[kHashes],
                              unsigned char* const (&streamTo)[kHashes], Sboxes<kHashes>& sboxes,
                              uint32_t runtimeR) {
    const std::size_t last = 2 * std::size_t(kR != 0 ? kR : runtimeR) - 1;
    const uint64_t mask = bothHalvesMask();
    SubBlock t[kHashes];
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        if constexpr (kXorTable) {
            prefetchEntryStart(vj[h], last);
        }
        t[h] = load(x[h] + last * 64);
        if constexpr (kXorTable) {
            xorInto(t[h], load(vj[h] + last * 64));
        }
    }
    auto step = [&](std::size_t i, const auto& s0, const auto& s1, std::size_t& w)
        __attribute__((always_inline)) {
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            if constexpr (kXorTable) {
                prefetchAhead(vj[h], i);
            }
            if constexpr (kStream) {
                const SubBlock in = load(x[h] + i * 64);
                streamStore(streamTo[h] + i * 64, in);
                xorInto(t[h], in);
            } else {
                xorIntoKeepOrder(t[h], x[h] + i * 64);
            }
            if constexpr (kXorTable) {
                xorIntoKeepOrder(t[h], vj[h] + i * 64);
            }
        }
        pwxform(t, s0, s1, w, mask);
    };
    blockMixTail(last, sboxes, t, out, step);
}

// BlockMix_pwxform of SMix2, in place on x: the input is x XOR V_j, which is also written back
// to V_j.
template <uint32_t kR, int kHashes>
QOR_INLINE void blockMixSmix2(unsigned char* const (&x)[kHashes],
                              unsigned char* const (&vj)[kHashes], Sboxes<kHashes>& sboxes,
                              uint32_t runtimeR) {
    const std::size_t last = 2 * std::size_t(kR != 0 ? kR : runtimeR) - 1;
    const uint64_t mask = bothHalvesMask();
    SubBlock t[kHashes];
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        prefetchEntryStart(vj[h], last);
        t[h] = load(x[h] + last * 64);
        xorInto(t[h], load(vj[h] + last * 64));
    }
    auto step = [&](std::size_t i, const auto& s0, const auto& s1, std::size_t& w)
        __attribute__((always_inline)) {
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            prefetchAhead(vj[h], i);
            SubBlock in = load(x[h] + i * 64);
            xorInto(in, load(vj[h] + i * 64));
            store(vj[h] + i * 64, in);
            xorInto(t[h], in);
        }
        pwxform(t, s0, s1, w, mask);
    };
    blockMixTail(last, sboxes, t, x, step);
}

// The S-box run: SMix1 with r = 1 and BlockMix_Salsa over the S area as its table. Leaves the
// final block, stored order, at `x`.
template <int kHashes>
void sboxRun(const SmixRegion* regions, unsigned char* const (&x)[kHashes], Injection* injection) {
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        naturalToStored(regions[h].b, regions[h].s, 2);
    }
    for (uint32_t i = 0; i < kSboxRunN; ++i) {
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            unsigned char* table = regions[h].s;
            unsigned char* entry = table + std::size_t(i) * 128;
            unsigned char* out = i + 1 < kSboxRunN ? entry + 128 : x[h];
            uint32_t j = 0;
            if (i >= 2) {
                j = wrap(integerify(entry, 1), i);
            }
            injection[h].apply(entry, 1);
            SubBlock x0 = load(entry);
            SubBlock x1 = load(entry + 64);
            if (i >= 2) {
                xorInto(x0, load(table + std::size_t(j) * 128));
                xorInto(x1, load(table + std::size_t(j) * 128 + 64));
            }
            SubBlock t = x1;
            xorInto(t, x0);
            salsa20_2(t);
            store(out, t);
            xorInto(t, x1);
            salsa20_2(t);
            store(out + 64, t);
        }
    }
}

// Fills sub-blocks 2..2r-1 of the block at x from sub-blocks 0 and 1 (no injection).
template <uint32_t kR, int kHashes>
void prefill(unsigned char* const (&x)[kHashes], Sboxes<kHashes>& sb, uint32_t runtimeR) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    for (uint32_t k = 1; k < r; ++k) {
        ConstPointers<kHashes> in;
        Pointers<kHashes> out;
        ConstPointers<kHashes> none{};
        Pointers<kHashes> noStream{};
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            in[h] = x[h] + (k - 1) * 128;
            out[h] = x[h] + k * 128;
        }
        blockMixSmix1<1, false, false>(in, none, out, noStream, sb, 1);
    }
}

// Main SMix1. Each step injects the working block x, which becomes table entry i, and mixes it
// (XORed with V_j from i = 2 on) into the next working block. With ordinary stores x is table
// entry i itself: BlockMix writes each new block straight into the next entry, where it is
// injected in place, and the final block into XY. With non-temporal stores (kStream) x
// ping-pongs between the two scratch areas of XY and BlockMix streams each entry out as it reads
// it, so the write-once table never passes through the cache. Sets `finalBlock` to where the final
// block lies.
template <uint32_t kR, uint32_t kN, bool kStream, int kHashes>
void smix1(const SmixRegion* regions, const unsigned char* const (&start)[kHashes],
           Sboxes<kHashes>& sb, Injection* injection, uint32_t runtimeR, uint32_t runtimeN,
           Pointers<kHashes>& finalBlock) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    const uint32_t n = kN != 0 ? kN : runtimeN;
    const std::size_t blockBytes = 128 * std::size_t(r);
    Pointers<kHashes> v;
    Pointers<kHashes> x;
    Pointers<kHashes> spare;  // the other scratch area; only the streamed path uses it
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        v[h] = regions[h].v;
        x[h] = kStream ? regions[h].xy + blockBytes + 64 : v[h];
        spare[h] = x[h] + blockBytes;
        std::memcpy(x[h], start[h], 128);
    }
    prefill<kR>(x, sb, r);
    for (uint32_t i = 0; i < n; ++i) {
        Pointers<kHashes> entry;
        Pointers<kHashes> out;
        ConstPointers<kHashes> in;
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            entry[h] = v[h] + i * blockBytes;
            in[h] = x[h];
            if constexpr (kStream) {
                out[h] = spare[h];
            } else {
                out[h] = i + 1 < n ? entry[h] + blockBytes : regions[h].xy;
            }
        }
        if (i >= 2) {
            ConstPointers<kHashes> vj;
#pragma GCC unroll 2
            for (int h = 0; h < kHashes; ++h) {
                // j comes from the block as it is before the injection.
                vj[h] = v[h] + wrap(integerify(x[h], r), i) * blockBytes;
                injection[h].apply(x[h], r);
            }
            blockMixSmix1<kR, true, kStream>(in, vj, out, entry, sb, r);
        } else {
            const ConstPointers<kHashes> none{};
#pragma GCC unroll 2
            for (int h = 0; h < kHashes; ++h) {
                injection[h].apply(x[h], r);
            }
            blockMixSmix1<kR, false, kStream>(in, none, out, entry, sb, r);
        }
        if constexpr (kStream) {
            _mm_sfence();
        }
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            spare[h] = x[h];
            x[h] = out[h];
        }
    }
#pragma GCC unroll 2
    for (int h = 0; h < kHashes; ++h) {
        finalBlock[h] = x[h];
    }
}

template <uint32_t kR, uint32_t kN, int kHashes>
void smix2(const SmixRegion* regions, unsigned char* const (&x)[kHashes], Sboxes<kHashes>& sb,
           Injection* injection, uint32_t runtimeR, uint32_t runtimeN) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    const uint32_t n = kN != 0 ? kN : runtimeN;
    const std::size_t blockBytes = 128 * std::size_t(r);
    const uint32_t loops = smix2Loops(n);
    for (uint32_t i = 0; i < loops; ++i) {
        Pointers<kHashes> vj;
#pragma GCC unroll 2
        for (int h = 0; h < kHashes; ++h) {
            vj[h] = regions[h].v + (integerify(x[h], r) & (n - 1)) * blockBytes;
            injection[h].apply(x[h], r);
        }
        blockMixSmix2<kR>(x, vj, sb, r);
    }
}

// One SMix per region, with the memory string of the same index; kHashes of them side by side.
template <uint32_t kR, uint32_t kN, int kHashes>
void runSmix(const SmixRegion* regions, uint32_t runtimeN, uint32_t runtimeR,
             const unsigned char* const* memory, bool nonTemporal) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    Injection injection[kHashes];
    Pointers<kHashes> scratch;
    Sboxes<kHashes> sb;
    sb.w = 0;
    // The S-box run's final block is the start of the main run; it is still in stored order.
    unsigned char start[kHashes][128] __attribute__((aligned(64)));
    ConstPointers<kHashes> startPointers;
    for (int h = 0; h < kHashes; ++h) {
        injection[h] = Injection{memory[h], 0, 0, 0};
        injection[h].startPhase(0);
        scratch[h] = regions[h].xy;
        sb.s0[h] = regions[h].s;
        sb.s1[h] = regions[h].s + kSboxSize;
        sb.s2[h] = regions[h].s + 2 * kSboxSize;
        startPointers[h] = start[h];
    }
    sboxRun(regions, scratch, injection);

    for (int h = 0; h < kHashes; ++h) {
        injection[h].startPhase(1);
        std::memcpy(start[h], scratch[h], sizeof start[h]);
    }
    Pointers<kHashes> x;
    if (nonTemporal) {
        smix1<kR, kN, true>(regions, startPointers, sb, injection, r, runtimeN, x);
    } else {
        smix1<kR, kN, false>(regions, startPointers, sb, injection, r, runtimeN, x);
    }

    for (int h = 0; h < kHashes; ++h) {
        injection[h].startPhase(2);
    }
    smix2<kR, kN>(regions, x, sb, injection, r, runtimeN);
    for (int h = 0; h < kHashes; ++h) {
        storedToNatural(x[h], regions[h].b, 2 * std::size_t(r));
    }
}

template <int kHashes>
void dispatchSmix(const SmixRegion* regions, uint32_t N, uint32_t r,
                  const unsigned char* const* memory, bool nonTemporal) {
    if (N == 4096 && r == 32) {
        runSmix<32, 4096, kHashes>(regions, N, r, memory, nonTemporal);
    } else {
        runSmix<0, 0, kHashes>(regions, N, r, memory, nonTemporal);
    }
}

}  // namespace

SmixRegion layoutSmixRegion(unsigned char* base, uint32_t N, uint32_t r) {
    const std::size_t blockBytes = 128 * std::size_t(r);
    SmixRegion region;
    region.b = base;
    region.v = region.b + blockBytes;
    region.xy = region.v + blockBytes * N;
    region.s = region.xy + 3 * blockBytes + 64;
    return region;
}

void yespowerSmix(const SmixRegion& region, uint32_t N, uint32_t r, const unsigned char* memory,
                  bool nonTemporal) {
    dispatchSmix<1>(&region, N, r, &memory, nonTemporal);
}

void yespowerSmixPair(const SmixRegion (&regions)[2], uint32_t N, uint32_t r,
                      const unsigned char* const (&memory)[2], bool nonTemporal) {
    dispatchSmix<2>(regions, N, r, memory, nonTemporal);
}

}  // namespace Pow
