#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Pow {

// The memory-hard core of the proof of work: yespower 1.0 with BLAKE-256 as its internal hash
// and the caller's memory string injected into every block transformation. Each calling thread
// hashes in its own thread-local scratch region (pow/hash_region.h), so any number of threads
// may hash at once without locks.

struct YespowerParams {
    uint32_t N;  // table length in blocks: a power of two in [1024, 524288]
    uint32_t r;  // block size factor in [8, 32]: one block is 128 * r bytes
    const unsigned char* pers;
    std::size_t persLength;
};

constexpr std::size_t kYespowerMemorySize = 3312;  // 414 chunks of 8 bytes
constexpr std::size_t kYespowerOutputSize = 32;

// Hashes `input` with the calling thread's region. Returns 0, or -1 with errno set and the output
// filled with 0xFF (bad parameters or null memory: EINVAL; mapping failures: the system's errno).
int yespowerHash(const unsigned char* input, std::size_t inputLength, const YespowerParams& params,
                 const unsigned char* memory, unsigned char* output);

// One input of a two-input hash: the bytes to hash, their memory string and where the 32-byte
// result goes.
struct YespowerInput {
    const unsigned char* input;
    std::size_t inputLength;
    const unsigned char* memory;
    unsigned char* output;
};

// Hashes two independent inputs under the same parameters at once, interleaved on the calling
// thread so that their latency-bound chains overlap; each output is exactly what yespowerHash
// gives for its input. The region holds both (twice the need of one hash). Returns 0, or -1 with
// errno set and both outputs filled with 0xFF.
int yespowerHashPair(const YespowerParams& params, const YespowerInput& first,
                     const YespowerInput& second);

// Non-zero selects 16-byte non-temporal stores for the main table; written before hashing
// threads start, read at every hash.
extern std::atomic<int> nonTemporalStores;

// Bytes a hash needs in its region for N and r (B, table, work area and S-boxes).
std::size_t yespowerMemoryNeed(uint32_t N, uint32_t r);

}  // namespace Pow
