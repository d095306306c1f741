#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Number-theoretic transform over Z_q[X]/(X^256 + 1) with zeta = 1753 (FIPS 204).
namespace Crypto::MlDsa {

// In place; inputs |a| < q, outputs |a| < 9q, in bit-reversed order.
void ntt(int32_t a[kN]);

// Inverse transform multiplied by 2^32, so that it undoes the 2^-32 of a pointwise Montgomery
// product; outputs in (-q, q). Inputs |a| < 2^30.
void inverseNttToMont(int32_t a[kN]);

}  // namespace Crypto::MlDsa
