/*
 * Reports whether the processor supports AVX2, querying it only once.
 */
#include "crypto/cpu_features.h"

namespace Crypto {

bool cpuHasAvx2() {
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    return hasAvx2;
}

}  // namespace Crypto
