#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pow/yespower.h"

namespace Pow {

// A plain, word-by-word yespower implementation kept to check the optimised one. It allocates
// its own memory per call (no thread-local region) and can record intermediate values.
// Re-entrant; slow.

struct YespowerPhaseTrace {
    uint64_t callCountAtStart = 0;
    uint64_t callCountAfter = 0;
    std::vector<std::pair<uint32_t, uint32_t>> firstInjections;  // first three (w1, w2)
};

struct YespowerTrace {
    std::array<unsigned char, 32> g{};
    std::vector<unsigned char> bAfterPbkdf2;  // 128 bytes, natural order
    YespowerPhaseTrace phases[3];
    std::vector<unsigned char> sAreaAfterSboxRun;  // as in memory (stored order)
    std::vector<unsigned char> bAfterSboxRun;      // 128 bytes, natural order
    std::vector<unsigned char> xAfterPrefill;      // whole block, natural order
    std::size_t wAfterPrefill = 0;
    std::vector<unsigned char> tableAfterSmix1;  // as in memory (stored order)
    std::vector<unsigned char> sAreaAfterSmix1;
    std::array<std::size_t, 3> sboxOffsetsAfterSmix1{};
    std::size_t wAfterSmix1 = 0;
    std::vector<unsigned char> bAfterSmix1;  // natural order
    std::vector<unsigned char> tableAfterSmix2;
    std::vector<unsigned char> sAreaAfterSmix2;
    std::size_t wAfterSmix2 = 0;
    std::vector<unsigned char> bAfterSmix2;
    std::array<unsigned char, 64> hmacKey{};
    std::array<unsigned char, 32> hmacMessage{};
};

// Same contract as yespowerHash; `trace` may be null.
int yespowerReferenceHash(const unsigned char* input, std::size_t inputLength,
                          const YespowerParams& params, const unsigned char* memory,
                          unsigned char* output, YespowerTrace* trace = nullptr);

// Building blocks, exposed for unit tests (sub-blocks in stored order).
void referenceSalsa20_2(uint32_t* subBlock);
// The injection applied to a block of 2r sub-blocks in stored order; returns (w1, w2).
std::pair<uint32_t, uint32_t> referenceInject(uint32_t* block, uint32_t r, uint32_t phase,
                                              uint64_t callCount, uint32_t phaseCount,
                                              const unsigned char* memory);

}  // namespace Pow
