#pragma once

#include <array>
#include <cstdint>

#include "crypto/ml_dsa65_params.h"

// Polynomials of R_q = Z_q[X]/(X^256 + 1) and the vectors of length l and k that ML-DSA-65
// works with. Plain values; the arithmetic has no data-dependent branches.
namespace Crypto::MlDsa {

struct Poly {
    alignas(32) int32_t c[kN];
};

using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;  // A-hat, row by row

void polyAdd(Poly& out, const Poly& a, const Poly& b);
void polySub(Poly& out, const Poly& a, const Poly& b);
void polyNtt(Poly& a);
void polyInverseNttToMont(Poly& a);
// out = a * b * 2^-32 coefficient-wise (both in the NTT domain).
void polyPointwise(Poly& out, const Poly& a, const Poly& b);
// Maps every coefficient of a (in (-q, q)) to its centred representative.
void polyCentre(Poly& a);
// Maps every coefficient (accepted by reduce32) to [0, q).
void polyFreeze(Poly& a);
// True when some |coefficient| >= bound; coefficients must be centred. Scans all coefficients.
bool polyExceeds(const Poly& a, int32_t bound);

// out = sum_j a[j] * b[j] (NTT domain), coefficients below 5q in magnitude.
void polyVecDotNtt(Poly& out, const PolyVecL& a, const PolyVecL& b);

template <typename Vec>
void polyVecNtt(Vec& v) {
    for (Poly& p : v) {
        polyNtt(p);
    }
}

}  // namespace Crypto::MlDsa
