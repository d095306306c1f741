// Hashes the self-test vector K times (default 1) and checks every result; made for instruction
// counting and process CPU time: run it under `valgrind --tool=callgrind` with K = 2 and K = 4,
// half the difference is the cost of one hash. With "pair" the hashes run two at a time through
// the two-input call (K rounded up to even). Usage: pow_hash_count [K] [non-temporal 0|1] [pair]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "pow/yespower.h"

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    Pow::nonTemporalStores = argc > 2 ? std::atoi(argv[2]) : 0;
    const bool pairs = argc > 3 && std::strcmp(argv[3], "pair") == 0;
    const Pow::KnownVector vector = Pow::knownVector();
    const Pow::PowWork work{vector.headerDigest, vector.signature.data(), vector.signature.size()};
    long done = 0;
    while (done < count) {
        Crypto::Hash hash;
        Crypto::Hash second = vector.expectedHash;
        bool ok = pairs ? Pow::veltranePowerHashPair(work, work, hash, second)
                        : Pow::veltranePowerHash(vector.headerDigest, vector.signature, hash);
        if (!ok || hash != vector.expectedHash || second != vector.expectedHash) {
            std::fprintf(stderr, "hash %ld does not match the self-test vector\n", done);
            return 1;
        }
        done += pairs ? 2 : 1;
    }
    Pow::releaseHashMemory();
    std::printf("%ld hashes ok\n", done);
    return 0;
}
