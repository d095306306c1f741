/*
 * A word-by-word yespower implementation with the same steps as the optimised path. It derives B
 * through BLAKE-256 and PBKDF2, then runs an S-box run: SMix1 with r = 1 and BlockMix_Salsa over
 * the 98304-byte S area as its table. The main SMix1 then fills the N-block table through
 * BlockMix_pwxform, and SMix2 revisits smix2Loops(N) entries chosen from the data, before the
 * final HMAC. Blocks are processed as 32-bit words in stored order, where sub-block word k holds
 * natural word 5k mod 16, and converted back to natural bytes between phases. One Context carries
 * the S-box offsets, the write offset, the injection counters and the optional trace through all
 * three phases.
 */
#include "pow/yespower_reference.h"

#include <cerrno>
#include <cstring>

#include "pow/blake256.h"
#include "pow/yespower_constants.h"

namespace Pow {

namespace {

constexpr std::size_t kWordsPerSubBlock = 16;

uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Works on natural word indices, so callers must first undo the stored-order permutation, as
// referenceSalsa20_2 does.
void doubleRound(uint32_t* x) {
    auto quarter = [x](int a, int b, int c, int d) {
        x[b] ^= rotl32(x[a] + x[d], 7);
        x[c] ^= rotl32(x[b] + x[a], 9);
        x[d] ^= rotl32(x[c] + x[b], 13);
        x[a] ^= rotl32(x[d] + x[c], 18);
    };
    quarter(0, 4, 8, 12);  // columns
    quarter(5, 9, 13, 1);
    quarter(10, 14, 2, 6);
    quarter(15, 3, 7, 11);
    quarter(0, 1, 2, 3);  // rows
    quarter(5, 6, 7, 4);
    quarter(10, 11, 8, 9);
    quarter(15, 12, 13, 14);
}

void xorWords(uint32_t* dst, const uint32_t* src, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        dst[i] ^= src[i];
    }
}

// Natural-order bytes of 2r sub-blocks -> stored-order words, and back.
void toStored(const unsigned char* natural, uint32_t* stored, std::size_t subBlocks) {
    for (std::size_t s = 0; s < subBlocks; ++s) {
        for (std::size_t k = 0; k < kWordsPerSubBlock; ++k) {
            // Example: stored word 1 takes natural word 5, and stored word 3 takes natural word
            // 15.
            stored[s * 16 + k] = load32(natural + s * 64 + 4 * ((5 * k) % 16));
        }
    }
}

void toNatural(const uint32_t* stored, unsigned char* natural, std::size_t subBlocks) {
    for (std::size_t s = 0; s < subBlocks; ++s) {
        for (std::size_t k = 0; k < kWordsPerSubBlock; ++k) {
            store32(natural + s * 64 + 4 * ((5 * k) % 16), stored[s * 16 + k]);
        }
    }
}

// Serialises the words little-endian in their current order, so trace snapshots of the table and S
// area stay in stored order.
std::vector<unsigned char> wordBytes(const uint32_t* words, std::size_t count) {
    std::vector<unsigned char> bytes(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        store32(bytes.data() + 4 * i, words[i]);
    }
    return bytes;
}

std::vector<unsigned char> naturalBytes(const uint32_t* stored, std::size_t subBlocks) {
    std::vector<unsigned char> bytes(subBlocks * 64);
    toNatural(stored, bytes.data(), subBlocks);
    return bytes;
}

// s0, s1 and s2 start at word offsets 0, 8192 and 16384, one 32 KiB S-box each. They rotate after
// every pwxform, while w is a byte offset inside an S-box.
struct Context {
    uint32_t* s = nullptr;  // the S area as words
    std::size_t s0 = 0;     // S-box word offsets into the S area
    std::size_t s1 = kSboxSize / 4;
    std::size_t s2 = 2 * kSboxSize / 4;
    std::size_t w = 0;  // write offset in bytes
    const unsigned char* memory = nullptr;
    uint64_t callCount = 0;
    uint32_t phase = 0;
    uint32_t phaseCount = 0;
    YespowerTrace* trace = nullptr;

    // sbox is a word offset and byteOffset a byte offset; the low 32 bits come from the lower
    // word.
    uint64_t sboxWord(std::size_t sbox, std::size_t byteOffset) const {
        const std::size_t word = sbox + byteOffset / 4;
        return uint64_t(s[word]) | (uint64_t(s[word + 1]) << 32);
    }
    void setSboxWord(std::size_t sbox, std::size_t byteOffset, uint64_t value) {
        const std::size_t word = sbox + byteOffset / 4;
        s[word] = static_cast<uint32_t>(value);
        s[word + 1] = static_cast<uint32_t>(value >> 32);
    }
};

// The sub-block is four registers j, each with two 64-bit lanes (j, k) at words 4j + 2k. Each lane
// becomes hi * lo + S0[p0 + 8k], XORed with S1[p1 + 8k]. Both lanes take p0 and p1 from lane (j,
// 0), masked to a 16-byte-aligned offset below 32768.
void pwxform(uint32_t* b, Context& ctx) {
    auto lane = [b](int j, int k) { return b + 4 * j + 2 * k; };
    for (int round = 0; round < kPwxRounds; ++round) {
        for (int j = 0; j < 4; ++j) {
            const uint32_t lo = lane(j, 0)[0];
            const uint32_t hi = lane(j, 0)[1];
            const std::size_t p0 = lo & kSboxOffsetMask;
            const std::size_t p1 = hi & kSboxOffsetMask;
            for (int k = 0; k < 2; ++k) {
                uint32_t* x = lane(j, k);
                uint64_t value = uint64_t(x[1]) * uint64_t(x[0]);
                value += ctx.sboxWord(ctx.s0, p0 + 8 * k);
                value ^= ctx.sboxWord(ctx.s1, p1 + 8 * k);
                x[0] = static_cast<uint32_t>(value);
                x[1] = static_cast<uint32_t>(value >> 32);
            }
            // Round 0 writes all four registers, and rounds 1 and 2 only j = 0 and 1. Even j goes
            // to S0 and odd j to the same offset in S1, and w advances 16 after each odd j. That
            // makes 64 bytes per call, the same as the optimised pwxform.
            if (round == 0 || j < 2) {
                const std::size_t box = (j % 2 == 0) ? ctx.s0 : ctx.s1;
                for (int k = 0; k < 2; ++k) {
                    const uint32_t* x = lane(j, k);
                    ctx.setSboxWord(box, ctx.w + 8 * k, uint64_t(x[0]) | (uint64_t(x[1]) << 32));
                }
                if (j % 2 == 1) {
                    ctx.w += 16;
                }
            }
        }
    }
    // Rotates (S0, S1, S2) to (S2, S0, S1), so the box written two calls ago becomes the one read
    // as S0.
    const std::size_t s0 = ctx.s0;
    ctx.s0 = ctx.s2;
    ctx.s2 = ctx.s1;
    ctx.s1 = s0;
    // w stays a multiple of 16, and it returns to 0 after 512 calls, since 32768 / 64 = 512.
    ctx.w &= kSboxWriteMask;
}

// Handles r = 1 only. t = X1 ^ X0 becomes the new X0, then t ^ X1 becomes the new X1. The second
// XOR still reads the old X1 because only words 0-15 have been overwritten by then.
void blockMixSalsa(uint32_t* b) {
    uint32_t t[16];
    for (int i = 0; i < 16; ++i) {
        t[i] = b[16 + i] ^ b[i];
    }
    referenceSalsa20_2(t);
    std::memcpy(b, t, sizeof t);
    xorWords(t, b + 16, 16);
    referenceSalsa20_2(t);
    std::memcpy(b + 16, t, sizeof t);
}

// t starts as the last sub-block, and each sub-block i is XORed into t, run through pwxform and
// stored as the new sub-block i. Salsa20/2 then runs in place on the last sub-block only.
void blockMixPwxform(uint32_t* b, uint32_t r, Context& ctx) {
    const std::size_t subBlocks = 2 * r;
    uint32_t t[16];
    std::memcpy(t, b + (subBlocks - 1) * 16, sizeof t);
    for (std::size_t i = 0; i < subBlocks; ++i) {
        xorWords(t, b + i * 16, 16);
        pwxform(t, ctx);
        std::memcpy(b + i * 16, t, sizeof t);
    }
    referenceSalsa20_2(b + (subBlocks - 1) * 16);
}

// Stored word 0 of the last sub-block, which is also natural word 0 because storedPosition(0) = 0.
uint32_t integerify(const uint32_t* x, uint32_t r) {
    return x[(2 * r - 1) * 16];
}

// Maps x into [i - q, i), with q the largest power of two not above i. Example: i = 6 gives q = 4
// and (x & 3) + 2, so an entry from 2 to 5. Callers use it only from i = 2 on.
uint32_t wrap(uint32_t x, uint32_t i) {
    uint32_t q = 1;
    while (q * 2 <= i) {
        q *= 2;
    }
    return (x & (q - 1)) + (i - q);
}

void inject(uint32_t* x, uint32_t r, Context& ctx) {
    const auto [w1, w2] =
        referenceInject(x, r, ctx.phase, ctx.callCount, ctx.phaseCount, ctx.memory);
    if (ctx.trace != nullptr) {
        auto& list = ctx.trace->phases[ctx.phase].firstInjections;
        if (list.size() < 3) {
            list.emplace_back(w1, w2);
        }
    }
    ++ctx.callCount;
    ++ctx.phaseCount;
}

// phaseCount restarts here but callCount does not, so the memory chunk index carries on across
// phases.
void startPhase(Context& ctx, uint32_t phase) {
    ctx.phase = phase;
    ctx.phaseCount = 0;
    if (ctx.trace != nullptr) {
        ctx.trace->phases[phase].callCountAtStart = ctx.callCount;
    }
}

void endPhase(Context& ctx) {
    if (ctx.trace != nullptr) {
        ctx.trace->phases[ctx.phase].callCountAfter = ctx.callCount;
    }
}

// SMix1 over `table` of n blocks of r sub-block pairs; `pwx` selects BlockMix_pwxform.
void smix1(unsigned char* b, uint32_t r, uint32_t n, uint32_t* table, bool pwx, Context& ctx) {
    const std::size_t words = 32 * std::size_t(r);
    std::vector<uint32_t> x(words);
    // Only two sub-blocks come from b, because b's first 128 bytes are the input. With pwx the
    // rest of x is built by copying each 128-byte pair forward and mixing it with r = 1, without
    // injection.
    toStored(b, x.data(), 2);
    if (pwx) {
        for (uint32_t k = 1; k < r; ++k) {
            std::memcpy(&x[k * 32], &x[(k - 1) * 32], 128);
            blockMixPwxform(&x[k * 32], 1, ctx);
        }
        if (ctx.trace != nullptr) {
            ctx.trace->xAfterPrefill = naturalBytes(x.data(), 2 * r);
            ctx.trace->wAfterPrefill = ctx.w;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t j = 0;
        if (i >= 2) {
            // j is taken before the injection, which may change the word that integerify reads.
            j = wrap(integerify(x.data(), r), i);
        }
        inject(x.data(), r, ctx);
        // The table keeps the block as injected, before V_j is XORed in.
        std::memcpy(table + i * words, x.data(), words * 4);
        if (i >= 2) {
            xorWords(x.data(), table + j * words, words);
        }
        if (pwx) {
            blockMixPwxform(x.data(), r, ctx);
        } else {
            blockMixSalsa(x.data());
        }
    }
    toNatural(x.data(), b, 2 * r);
}

void smix2(unsigned char* b, uint32_t r, uint32_t n, uint32_t loops, uint32_t* table,
           Context& ctx) {
    const std::size_t words = 32 * std::size_t(r);
    std::vector<uint32_t> x(words);
    // All 2r sub-blocks are read here, because SMix1 has already written a whole block into b.
    toStored(b, x.data(), 2 * r);
    for (uint32_t i = 0; i < loops; ++i) {
        // N is a power of two, so the mask gives an entry in [0, N).
        const uint32_t j = integerify(x.data(), r) & (n - 1);
        inject(x.data(), r, ctx);
        xorWords(x.data(), table + j * words, words);
        // Writing x ^ V_j back into V_j makes later visits to that entry see the changed value.
        std::memcpy(table + j * words, x.data(), words * 4);
        blockMixPwxform(x.data(), r, ctx);
    }
    toNatural(x.data(), b, 2 * r);
}

}  // namespace

void referenceSalsa20_2(uint32_t* subBlock) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Undoes the stored-order permutation before the double round, and the feed-forward below
        // reapplies it, so the sub-block stays in stored order.
        x[(5 * i) % 16] = subBlock[i];
    }
    doubleRound(x);
    for (int i = 0; i < 16; ++i) {
        subBlock[i] += x[(5 * i) % 16];
    }
}

std::pair<uint32_t, uint32_t> referenceInject(uint32_t* block, uint32_t r, uint32_t phase,
                                              uint64_t callCount, uint32_t phaseCount,
                                              const unsigned char* memory) {
    auto naturalWord = [block](uint32_t w) -> uint32_t& {
        return block[(w / 16) * 16 + storedPosition(w % 16)];
    };
    // Chunks cycle every 414 calls, so memory must hold 414 * 8 = 3312 bytes
    // (kYespowerMemorySize).
    const unsigned char* chunk = memory + 8 * (callCount % kMemoryChunks);
    const InjectionTarget target = injectionTarget(r, phase, callCount, phaseCount, naturalWord(0),
                                                   naturalWord(16 * r), naturalWord(32 * r - 1));
    naturalWord(target.w1) ^= load32(chunk);
    // The step to w2 is odd and below 32r, so w2 never equals w1. The two halves of the chunk
    // therefore always reach two different words.
    naturalWord(target.w2) ^= load32(chunk + 4);
    return {target.w1, target.w2};
}

int yespowerReferenceHash(const unsigned char* input, std::size_t inputLength,
                          const YespowerParams& params, const unsigned char* memory,
                          unsigned char* output, YespowerTrace* trace) {
    if (!yespowerParamsValid(params.N, params.r) ||
        (params.pers == nullptr && params.persLength != 0) || memory == nullptr) {
        std::memset(output, 0xFF, kYespowerOutputSize);
        errno = EINVAL;
        return -1;
    }
    const uint32_t r = params.r;
    const uint32_t n = params.N;
    const std::size_t blockBytes = 128 * std::size_t(r);
    std::vector<unsigned char> b(blockBytes);
    std::vector<uint32_t> sArea(kSboxAreaSize / 4);
    // Everything is allocated per call; the table alone is N * 128r bytes, for example 16 MiB for
    // N = 4096 and r = 32.
    std::vector<uint32_t> table(std::size_t(n) * blockBytes / 4);

    unsigned char g[32];
    blake256(input, inputLength, g);
    if (params.pers != nullptr) {
        pbkdf2Blake256Step(g, sizeof g, params.pers, params.persLength, b.data(), 128);
    } else {
        pbkdf2Blake256Step(g, sizeof g, input, 0, b.data(), 128);
    }
    unsigned char sha[32];
    std::memcpy(sha, b.data(), sizeof sha);
    if (trace != nullptr) {
        std::memcpy(trace->g.data(), g, 32);
        trace->bAfterPbkdf2.assign(b.begin(), b.begin() + 128);
    }

    Context ctx;
    ctx.s = sArea.data();
    ctx.memory = memory;
    ctx.trace = trace;

    startPhase(ctx, 0);
    // Uses the S area as its table with BlockMix_Salsa, so no pwxform reads S-boxes in this phase.
    // It fills 768 blocks of 128 bytes and leaves the final block in b's first 128 bytes.
    smix1(b.data(), 1, kSboxRunN, sArea.data(), false, ctx);
    endPhase(ctx);
    if (trace != nullptr) {
        trace->sAreaAfterSboxRun = wordBytes(sArea.data(), sArea.size());
        trace->bAfterSboxRun.assign(b.begin(), b.begin() + 128);
    }

    startPhase(ctx, 1);
    // Starts from the 128 bytes the S-box run left in b and writes the whole block of 2r
    // sub-blocks back into b.
    smix1(b.data(), r, n, table.data(), true, ctx);
    endPhase(ctx);
    if (trace != nullptr) {
        trace->tableAfterSmix1 = wordBytes(table.data(), table.size());
        trace->sAreaAfterSmix1 = wordBytes(sArea.data(), sArea.size());
        // Converts the word offsets to byte offsets.
        trace->sboxOffsetsAfterSmix1 = {ctx.s0 * 4, ctx.s1 * 4, ctx.s2 * 4};
        trace->wAfterSmix1 = ctx.w;
        trace->bAfterSmix1 = b;
    }

    startPhase(ctx, 2);
    // Example: N = 2048 gives ceil(2050 / 3) = 684 rounds, since 2050 / 3 = 683 rounds up to the
    // even 684.
    smix2(b.data(), r, n, smix2Loops(n), table.data(), ctx);
    endPhase(ctx);
    if (trace != nullptr) {
        trace->tableAfterSmix2 = wordBytes(table.data(), table.size());
        trace->sAreaAfterSmix2 = wordBytes(sArea.data(), sArea.size());
        trace->wAfterSmix2 = ctx.w;
        trace->bAfterSmix2 = b;
        std::memcpy(trace->hmacKey.data(), b.data() + blockBytes - 64, 64);
        std::memcpy(trace->hmacMessage.data(), sha, 32);
    }

    hmacBlake256(b.data() + blockBytes - 64, 64, sha, sizeof sha, output);
    return 0;
}

}  // namespace Pow
