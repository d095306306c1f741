#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Number-theoretic transform over Z_q[X]/(X^256 + 1) with zeta = 1753 (FIPS 204), plus the
// coefficient-wise Montgomery products used between transforms. Each call picks the AVX2 code
// when the processor has it; both paths give bit-identical results.
namespace Crypto::MlDsa {

// In place; inputs |a| < q, outputs |a| < 9q, in bit-reversed order.
void ntt(int32_t a[kN]);

// Inverse transform multiplied by 2^32, so that it undoes the 2^-32 of a pointwise Montgomery
// product; outputs in (-q, q). Inputs |a| < 2^30.
void inverseNttToMont(int32_t a[kN]);

// out[i] = a[i] * b[i] * 2^-32 mod q, in (-q, q).
void pointwiseMontgomery(int32_t out[kN], const int32_t a[kN], const int32_t b[kN]);

// out[i] = sum over j < count of a[j][i] * b[j][i] * 2^-32; each term in (-q, q).
void dotMontgomery(int32_t out[kN], const int32_t* const a[], const int32_t* const b[], int count);

// The portable versions, exposed so that tests can compare both paths.
void nttPortable(int32_t a[kN]);
void inverseNttToMontPortable(int32_t a[kN]);
void dotMontgomeryPortable(int32_t out[kN], const int32_t* const a[], const int32_t* const b[],
                           int count);

}  // namespace Crypto::MlDsa
