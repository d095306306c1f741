// Hashes the self-test vector K times (default 1) and checks every result; made for instruction
// counting: run it under `valgrind --tool=callgrind` with K = 1 and K = 3, the difference / 2 is
// the cost of one hash. Usage: pow_hash_count [K] [non-temporal 0|1]
#include <cstdio>
#include <cstdlib>

#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "pow/yespower.h"

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    nonTemporalStores = argc > 2 ? std::atoi(argv[2]) : 0;
    const KnownVector vector = knownVector();
    for (long i = 0; i < count; ++i) {
        Crypto::Hash hash;
        if (!veltranePowerHash(vector.headerDigest, vector.signature, hash) ||
            hash != vector.expectedHash) {
            std::fprintf(stderr, "hash %ld does not match the self-test vector\n", i);
            return 1;
        }
    }
    releaseHashMemory();
    std::printf("%ld hashes ok\n", count);
    return 0;
}
