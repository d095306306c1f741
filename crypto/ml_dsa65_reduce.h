#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Modular arithmetic modulo q = 8380417 without data-dependent branches. Montgomery form uses
// R = 2^32.
namespace Crypto::MlDsa {

constexpr int32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQ) * static_cast<uint32_t>(kQInv) == 1u);

// a * 2^-32 mod q for |a| < 2^31 * q; result in (-q, q).
inline int32_t montgomeryReduce(int64_t a) {
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQInv));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283008, 6283008] for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * kQ;
}

// Adds q to a negative value.
inline int32_t addQIfNegative(int32_t a) {
    return a + ((a >> 31) & kQ);
}

// The representative in [0, q) of any a accepted by reduce32.
inline int32_t freeze(int32_t a) {
    return addQIfNegative(reduce32(a));
}

// The representative in (-(q-1)/2, (q-1)/2] of a in (-q, q).
inline int32_t centre(int32_t a) {
    a = addQIfNegative(a);
    return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

}  // namespace Crypto::MlDsa
