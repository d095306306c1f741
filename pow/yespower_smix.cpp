#include "pow/yespower_smix.h"

#include <emmintrin.h>

#include <cstring>

#include "pow/yespower_constants.h"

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

// S-box pointers and the write offset; they persist across pwxform calls within one hash.
struct Sboxes {
    unsigned char* s0;
    unsigned char* s1;
    unsigned char* s2;
    std::size_t w;
};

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

// pwxform with its S-box writes at offset w of S0 and S1 (w then advances by 64). Each register
// is computed and written in order, because a later lane may read the entry an earlier one has
// just written.
QOR_INLINE void pwxform(SubBlock& x, unsigned char* s0, unsigned char* s1, std::size_t& w,
                        uint64_t m) {
    auto* w0 = reinterpret_cast<__m128i*>(s0 + w);
    auto* w1 = reinterpret_cast<__m128i*>(s1 + w);
    // Round 0: every lane is written.
    x.a = pwxLanes(x.a, s0, s1, m);
    _mm_store_si128(w0, x.a);
    x.b = pwxLanes(x.b, s0, s1, m);
    _mm_store_si128(w1, x.b);
    x.c = pwxLanes(x.c, s0, s1, m);
    _mm_store_si128(w0 + 1, x.c);
    x.d = pwxLanes(x.d, s0, s1, m);
    _mm_store_si128(w1 + 1, x.d);
    // Rounds 1 and 2: only the first two registers are written.
    x.a = pwxLanes(x.a, s0, s1, m);
    _mm_store_si128(w0 + 2, x.a);
    x.b = pwxLanes(x.b, s0, s1, m);
    _mm_store_si128(w1 + 2, x.b);
    x.c = pwxLanes(x.c, s0, s1, m);
    x.d = pwxLanes(x.d, s0, s1, m);
    x.a = pwxLanes(x.a, s0, s1, m);
    _mm_store_si128(w0 + 3, x.a);
    x.b = pwxLanes(x.b, s0, s1, m);
    _mm_store_si128(w1 + 3, x.b);
    x.c = pwxLanes(x.c, s0, s1, m);
    x.d = pwxLanes(x.d, s0, s1, m);
    w = (w + 64) & kSboxWriteMask;
}

// Calls step(i, S0, S1, w) for i = 0..count-1, rotating (S0, S1, S2) <- (S2, S0, S1) after
// each call. Unrolled by three so that the rotation costs nothing inside the loop.
template <typename Step>
QOR_INLINE void pwxformSequence(std::size_t count, Sboxes& sb, Step&& step) {
    unsigned char* a = sb.s0;
    unsigned char* b = sb.s1;
    unsigned char* c = sb.s2;
    std::size_t w = sb.w;
    std::size_t i = 0;
#pragma GCC unroll 1
    for (; i + 3 <= count; i += 3) {
        step(i, a, b, w);
        step(i + 1, c, a, w);
        step(i + 2, b, c, w);
    }
#pragma GCC unroll 1
    for (; i < count; ++i) {
        step(i, a, b, w);
        unsigned char* old = a;
        a = c;
        c = b;
        b = old;
    }
    sb = Sboxes{a, b, c, w};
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

// During sub-block i: the line kPrefetchDistance ahead (the last line is already on its way).
QOR_INLINE void prefetchAhead(const unsigned char* vj, std::size_t i, std::size_t last) {
    const std::size_t ahead = i + kPrefetchDistance;
    prefetchLine(vj + (ahead < last ? ahead : last) * 64);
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
template <typename Step>
QOR_INLINE void blockMixTail(std::size_t last, Sboxes& sboxes, SubBlock& t, unsigned char* out,
                             Step& step) {
    pwxformSequence(
        last, sboxes,
        [&](std::size_t i, unsigned char* s0, unsigned char* s1, std::size_t& w)
            __attribute__((always_inline)) {
                step(i, s0, s1, w);
                store(out + i * 64, t);
            });
    pwxformSequence(
        1, sboxes,
        [&](std::size_t, unsigned char* s0, unsigned char* s1, std::size_t& w)
            __attribute__((always_inline)) {
                step(last, s0, s1, w);
                salsa20_2(t);
                store(out + last * 64, t);
            });
}

// BlockMix_pwxform of SMix1: input x (XOR V_j when kXorTable), output to `out`; with kStream the
// unmixed input x is also streamed to `streamTo` (the table entry of the non-temporal path).
template <uint32_t kR, bool kXorTable, bool kStream>
QOR_INLINE void blockMixSmix1(const unsigned char* x, const unsigned char* vj, unsigned char* out,
                              unsigned char* streamTo, Sboxes& sboxes, uint32_t runtimeR) {
    const std::size_t last = 2 * std::size_t(kR != 0 ? kR : runtimeR) - 1;
    const uint64_t mask = bothHalvesMask();
    if constexpr (kXorTable) {
        prefetchEntryStart(vj, last);
    }
    SubBlock t = load(x + last * 64);
    if constexpr (kXorTable) {
        xorInto(t, load(vj + last * 64));
    }
    auto step = [&](std::size_t i, unsigned char* s0, unsigned char* s1, std::size_t& w)
        __attribute__((always_inline)) {
        if constexpr (kXorTable) {
            prefetchAhead(vj, i, last);
        }
        if constexpr (kStream) {
            const SubBlock in = load(x + i * 64);
            streamStore(streamTo + i * 64, in);
            xorInto(t, in);
        } else {
            xorIntoKeepOrder(t, x + i * 64);
        }
        if constexpr (kXorTable) {
            xorIntoKeepOrder(t, vj + i * 64);
        }
        pwxform(t, s0, s1, w, mask);
    };
    blockMixTail(last, sboxes, t, out, step);
}

// BlockMix_pwxform of SMix2, in place on x: the input is x XOR V_j, which is also written back
// to V_j.
template <uint32_t kR>
QOR_INLINE void blockMixSmix2(unsigned char* x, unsigned char* vj, Sboxes& sboxes,
                              uint32_t runtimeR) {
    const std::size_t last = 2 * std::size_t(kR != 0 ? kR : runtimeR) - 1;
    const uint64_t mask = bothHalvesMask();
    prefetchEntryStart(vj, last);
    SubBlock t = load(x + last * 64);
    xorInto(t, load(vj + last * 64));
    auto step = [&](std::size_t i, unsigned char* s0, unsigned char* s1, std::size_t& w)
        __attribute__((always_inline)) {
        prefetchAhead(vj, i, last);
        SubBlock in = load(x + i * 64);
        xorInto(in, load(vj + i * 64));
        store(vj + i * 64, in);
        xorInto(t, in);
        pwxform(t, s0, s1, w, mask);
    };
    blockMixTail(last, sboxes, t, x, step);
}

// The S-box run: SMix1 with r = 1 and BlockMix_Salsa over the S area as its table. Leaves the
// final block, stored order, at `x`.
void sboxRun(const SmixRegion& region, unsigned char* x, Injection& injection) {
    unsigned char* table = region.s;
    naturalToStored(region.b, table, 2);
    for (uint32_t i = 0; i < kSboxRunN; ++i) {
        unsigned char* entry = table + std::size_t(i) * 128;
        unsigned char* out = i + 1 < kSboxRunN ? entry + 128 : x;
        uint32_t j = 0;
        if (i >= 2) {
            j = wrap(integerify(entry, 1), i);
        }
        injection.apply(entry, 1);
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

// Fills sub-blocks 2..2r-1 of the block at x from sub-blocks 0 and 1 (no injection).
template <uint32_t kR>
void prefill(unsigned char* x, Sboxes& sb, uint32_t runtimeR) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    for (uint32_t k = 1; k < r; ++k) {
        blockMixSmix1<1, false, false>(x + (k - 1) * 128, nullptr, x + k * 128, nullptr, sb, 1);
    }
}

// Main SMix1 with ordinary stores: BlockMix writes each new block straight into the next table
// entry, where it is injected in place. Returns where the final block lies.
template <uint32_t kR, uint32_t kN>
unsigned char* smix1(const SmixRegion& region, const unsigned char* start, Sboxes& sb,
                     Injection& injection, uint32_t runtimeR, uint32_t runtimeN) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    const uint32_t n = kN != 0 ? kN : runtimeN;
    const std::size_t blockBytes = 128 * std::size_t(r);
    unsigned char* v = region.v;
    std::memcpy(v, start, 128);
    prefill<kR>(v, sb, r);
    unsigned char* finalBlock = region.xy;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char* x = v + i * blockBytes;
        unsigned char* out = i + 1 < n ? x + blockBytes : finalBlock;
        if (i >= 2) {
            const unsigned char* vj = v + wrap(integerify(x, r), i) * blockBytes;
            injection.apply(x, r);
            blockMixSmix1<kR, true, false>(x, vj, out, nullptr, sb, r);
        } else {
            injection.apply(x, r);
            blockMixSmix1<kR, false, false>(x, nullptr, out, nullptr, sb, r);
        }
    }
    return finalBlock;
}

// Main SMix1 with non-temporal table stores: the working block ping-pongs between the two
// scratch areas of XY and each table entry is streamed out as BlockMix reads it.
template <uint32_t kR, uint32_t kN>
unsigned char* smix1NonTemporal(const SmixRegion& region, const unsigned char* start, Sboxes& sb,
                                Injection& injection, uint32_t runtimeR, uint32_t runtimeN) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    const uint32_t n = kN != 0 ? kN : runtimeN;
    const std::size_t blockBytes = 128 * std::size_t(r);
    unsigned char* v = region.v;
    unsigned char* x = region.xy + blockBytes + 64;
    unsigned char* other = x + blockBytes;
    std::memcpy(x, start, 128);
    prefill<kR>(x, sb, r);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char* entry = v + i * blockBytes;
        if (i >= 2) {
            const unsigned char* vj = v + wrap(integerify(x, r), i) * blockBytes;
            injection.apply(x, r);
            blockMixSmix1<kR, true, true>(x, vj, other, entry, sb, r);
        } else {
            injection.apply(x, r);
            blockMixSmix1<kR, false, true>(x, nullptr, other, entry, sb, r);
        }
        _mm_sfence();
        unsigned char* swap = x;
        x = other;
        other = swap;
    }
    return x;
}

template <uint32_t kR, uint32_t kN>
void smix2(const SmixRegion& region, unsigned char* x, Sboxes& sb, Injection& injection,
           uint32_t runtimeR, uint32_t runtimeN) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    const uint32_t n = kN != 0 ? kN : runtimeN;
    const std::size_t blockBytes = 128 * std::size_t(r);
    const uint32_t loops = smix2Loops(n);
    for (uint32_t i = 0; i < loops; ++i) {
        unsigned char* vj = region.v + (integerify(x, r) & (n - 1)) * blockBytes;
        injection.apply(x, r);
        blockMixSmix2<kR>(x, vj, sb, r);
    }
}

template <uint32_t kR, uint32_t kN>
void runSmix(const SmixRegion& region, uint32_t runtimeN, uint32_t runtimeR,
             const unsigned char* memory, bool nonTemporal) {
    const uint32_t r = kR != 0 ? kR : runtimeR;
    Injection injection{memory, 0, 0, 0};
    unsigned char* scratch = region.xy;

    injection.startPhase(0);
    sboxRun(region, scratch, injection);

    Sboxes sb{region.s, region.s + kSboxSize, region.s + 2 * kSboxSize, 0};
    injection.startPhase(1);
    // The S-box run's final block is the start of the main run; it is still in stored order.
    unsigned char start[128] __attribute__((aligned(64)));
    std::memcpy(start, scratch, sizeof start);
    unsigned char* x = nonTemporal
                           ? smix1NonTemporal<kR, kN>(region, start, sb, injection, r, runtimeN)
                           : smix1<kR, kN>(region, start, sb, injection, r, runtimeN);

    injection.startPhase(2);
    smix2<kR, kN>(region, x, sb, injection, r, runtimeN);
    storedToNatural(x, region.b, 2 * std::size_t(r));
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
    if (N == 4096 && r == 32) {
        runSmix<32, 4096>(region, N, r, memory, nonTemporal);
    } else {
        runSmix<0, 0>(region, N, r, memory, nonTemporal);
    }
}
