/*
 * Runs the optimised yespower hash for one input or for two at once. Each call checks the
 * parameters and takes the calling thread's scratch region, sized for one hash or two. It then
 * derives the 128-byte start of B from a BLAKE-256 digest and one PBKDF2 step, and runs the SMix
 * core over the laid-out region. It finishes with an HMAC keyed by the last 64 bytes of the final
 * B, over B's first 32 bytes as they were before SMix. Every failure fills each output with 0xFF,
 * sets errno and returns -1.
 */
#include "pow/yespower.h"

#include <cerrno>
#include <cstring>

#include "pow/blake256.h"
#include "pow/hash_region.h"
#include "pow/yespower_constants.h"
#include "pow/yespower_smix.h"

namespace Pow {

// Read with relaxed ordering at every hash, so a change only takes effect reliably when it is
// written before the hashing threads start.
std::atomic<int> nonTemporalStores{0};

std::size_t yespowerMemoryNeed(uint32_t N, uint32_t r) {
    const std::size_t block = 128 * std::size_t(r);
    // This sum follows the order that layoutSmixRegion uses: B, the N-block table, the XY work
    // area of three blocks plus 64 bytes, then the S-boxes. For example, N = 4096 and r = 32 give
    // 4096 + 16777216 + 12288 + 64 + 98304 = 16891968 bytes.
    return block + block * N + 3 * block + 64 + kSboxAreaSize;
}

namespace {

// Returns -1 so that callers can end with `return fail(...)`.
int fail(unsigned char* output, int error) {
    std::memset(output, 0xFF, kYespowerOutputSize);
    errno = error;
    return -1;
}

}  // namespace

namespace {

// Checks the parameters and returns the thread's region for `hashes` side by side (one need
// each), or nullptr with errno set.
unsigned char* prepareRegion(const YespowerParams& params, std::size_t hashes) {
    if (!yespowerParamsValid(params.N, params.r) ||
        (params.pers == nullptr && params.persLength != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    // For a pair the region holds two needs back to back, and yespowerHashPair lays the second
    // hash out at base + need.
    return acquireHashRegion(hashes * yespowerMemoryNeed(params.N, params.r));
}

// The key derivation into B; returns what the final HMAC hashes (B's first 32 bytes).
void deriveStart(const unsigned char* input, std::size_t inputLength, const YespowerParams& params,
                 const SmixRegion& region, unsigned char (&sha)[kBlake256Size]) {
    unsigned char g[kBlake256Size];
    blake256(input, inputLength, g);
    // Without a personalisation the salt is the input with length 0.
    const unsigned char* salt = params.pers != nullptr ? params.pers : input;
    const std::size_t saltSize = params.pers != nullptr ? params.persLength : 0;
    // Only the first 128 bytes of B are derived here, whatever r is; the S-box run reads just
    // these two sub-blocks.
    pbkdf2Blake256Step(g, sizeof g, salt, saltSize, region.b, 128);
    // Copied now because SMix overwrites B; the HMAC message is this pre-SMix prefix.
    std::memcpy(sha, region.b, sizeof sha);
}

void finish(const YespowerParams& params, const SmixRegion& region,
            const unsigned char (&sha)[kBlake256Size], unsigned char* output) {
    const std::size_t blockBytes = 128 * std::size_t(params.r);
    // The key is B's last sub-block; with r = 32 it starts at byte 4096 - 64 = 4032.
    hmacBlake256(region.b + blockBytes - 64, 64, sha, sizeof sha, output);
}

bool useNonTemporalStores() {
    return nonTemporalStores.load(std::memory_order_relaxed) != 0;
}

}  // namespace

int yespowerHash(const unsigned char* input, std::size_t inputLength, const YespowerParams& params,
                 const unsigned char* memory, unsigned char* output) {
    if (memory == nullptr) {
        return fail(output, EINVAL);
    }
    unsigned char* base = prepareRegion(params, 1);
    if (base == nullptr) {
        // Passes on the errno that prepareRegion set.
        return fail(output, errno);
    }
    const SmixRegion region = layoutSmixRegion(base, params.N, params.r);
    unsigned char sha[kBlake256Size];
    deriveStart(input, inputLength, params, region, sha);
    yespowerSmix(region, params.N, params.r, memory, useNonTemporalStores());
    finish(params, region, sha, output);
    return 0;
}

int yespowerHashPair(const YespowerParams& params, const YespowerInput& first,
                     const YespowerInput& second) {
    const YespowerInput* inputs[2] = {&first, &second};
    auto failBoth = [&](int error) {
        fail(first.output, error);
        fail(second.output, error);
        return -1;
    };
    // Both memory strings are checked before any work, so a bad second input also stops the first
    // hash.
    if (first.memory == nullptr || second.memory == nullptr) {
        return failBoth(EINVAL);
    }
    unsigned char* base = prepareRegion(params, 2);
    if (base == nullptr) {
        return failBoth(errno);
    }
    // One mapping holds both regions, the second right after the first.
    const std::size_t need = yespowerMemoryNeed(params.N, params.r);
    const SmixRegion regions[2] = {layoutSmixRegion(base, params.N, params.r),
                                   layoutSmixRegion(base + need, params.N, params.r)};
    unsigned char sha[2][kBlake256Size];
    const unsigned char* memory[2];
    for (int h = 0; h < 2; ++h) {
        deriveStart(inputs[h]->input, inputs[h]->inputLength, params, regions[h], sha[h]);
        memory[h] = inputs[h]->memory;
    }
    yespowerSmixPair(regions, params.N, params.r, memory, useNonTemporalStores());
    for (int h = 0; h < 2; ++h) {
        finish(params, regions[h], sha[h], inputs[h]->output);
    }
    return 0;
}

}  // namespace Pow
