#pragma once

#include <cstddef>
#include <cstdint>

namespace Pow {

// The SMix part of a yespower hash (S-box run, SMix1, SMix2 with the memory injection) on the
// calling thread's region, SSE2 throughout. Sub-blocks are kept in stored order so that
// Salsa20/2 works on SIMD rows. Not thread-safe by itself: each thread passes its own region.

struct SmixRegion {
    unsigned char* b;   // 128 * r bytes, natural order
    unsigned char* v;   // the table, 128 * r * N bytes
    unsigned char* xy;  // work area, 384 * r + 64 bytes
    unsigned char* s;   // the three S-boxes, 98304 bytes
};

// Lays out the region starting at `base` (64-byte aligned) for N and r.
SmixRegion layoutSmixRegion(unsigned char* base, uint32_t N, uint32_t r);

// Runs the S-box run, SMix1 and SMix2 on B (its first 128 bytes hold the key derivation output)
// and leaves the final block in B in natural order. `memory` is the 3312-byte memory string.
void yespowerSmix(const SmixRegion& region, uint32_t N, uint32_t r, const unsigned char* memory,
                  bool nonTemporal);

// Two independent SMix runs side by side, each on its own region with its own memory string,
// their block transformations interleaved so that the two dependent pwxform chains overlap. Each
// region ends exactly as yespowerSmix leaves it.
void yespowerSmixPair(const SmixRegion (&regions)[2], uint32_t N, uint32_t r,
                      const unsigned char* const (&memory)[2], bool nonTemporal);

}  // namespace Pow
