#pragma once

#include <cstdint>

#include "crypto/cpu_features.h"
#include "crypto/ml_dsa65_params.h"

// AVX2 versions of the ML-DSA transforms and Montgomery products (8 coefficients per
// instruction). Call them only when Crypto::cpuHasAvx2() is true; results equal the portable
// code's.
namespace Crypto::MlDsa {

void nttAvx2(int32_t a[kN]);
void inverseNttToMontAvx2(int32_t a[kN]);
void dotMontgomeryAvx2(int32_t out[kN], const int32_t* const a[], const int32_t* const b[],
                       int count);

}  // namespace Crypto::MlDsa
