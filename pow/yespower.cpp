#include "pow/yespower.h"

#include <cerrno>
#include <cstring>

#include "pow/blake256.h"
#include "pow/hash_region.h"
#include "pow/yespower_constants.h"
#include "pow/yespower_smix.h"

std::atomic<int> nonTemporalStores{0};

std::size_t yespowerMemoryNeed(uint32_t N, uint32_t r) {
    const std::size_t block = 128 * std::size_t(r);
    return block + block * N + 3 * block + 64 + kSboxAreaSize;
}

namespace {

int fail(unsigned char* output, int error) {
    std::memset(output, 0xFF, kYespowerOutputSize);
    errno = error;
    return -1;
}

}  // namespace

int yespowerHash(const unsigned char* input, std::size_t inputLength, const YespowerParams& params,
                 const unsigned char* memory, unsigned char* output) {
    if (!yespowerParamsValid(params.N, params.r) ||
        (params.pers == nullptr && params.persLength != 0) || memory == nullptr) {
        return fail(output, EINVAL);
    }
    const std::size_t need = yespowerMemoryNeed(params.N, params.r);
    unsigned char* base = acquireHashRegion(need);
    if (base == nullptr) {
        return fail(output, errno);
    }
    const SmixRegion region = layoutSmixRegion(base, params.N, params.r);

    unsigned char g[kBlake256Size];
    blake256(input, inputLength, g);
    // Without a personalisation the salt is the input with length 0.
    const unsigned char* salt = params.pers != nullptr ? params.pers : input;
    const std::size_t saltSize = params.pers != nullptr ? params.persLength : 0;
    pbkdf2Blake256Step(g, sizeof g, salt, saltSize, region.b, 128);
    unsigned char sha[kBlake256Size];
    std::memcpy(sha, region.b, sizeof sha);

    yespowerSmix(region, params.N, params.r, memory,
                 nonTemporalStores.load(std::memory_order_relaxed) != 0);

    const std::size_t blockBytes = 128 * std::size_t(params.r);
    hmacBlake256(region.b + blockBytes - 64, 64, sha, sizeof sha, output);
    return 0;
}
