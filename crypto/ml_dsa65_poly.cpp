/*
 * Coefficient-wise helpers for Poly: unreduced addition and subtraction, thin wrappers over the
 * NTT functions, and centring, freezing and bound checks applied to every coefficient.
 */
#include "crypto/ml_dsa65_poly.h"

#include "crypto/ml_dsa65_ntt.h"
#include "crypto/ml_dsa65_reduce.h"

namespace Crypto::MlDsa {

// No reduction, so callers must keep the sums within int32.
void polyAdd(Poly& out, const Poly& a, const Poly& b) {
    for (int i = 0; i < kN; ++i) {
        out.c[i] = a.c[i] + b.c[i];
    }
}

void polySub(Poly& out, const Poly& a, const Poly& b) {
    for (int i = 0; i < kN; ++i) {
        out.c[i] = a.c[i] - b.c[i];
    }
}

void polyNtt(Poly& a) {
    ntt(a.c);
}

void polyInverseNttToMont(Poly& a) {
    inverseNttToMont(a.c);
}

void polyPointwise(Poly& out, const Poly& a, const Poly& b) {
    pointwiseMontgomery(out.c, a.c, b.c);
}

void polyCentre(Poly& a) {
    for (int i = 0; i < kN; ++i) {
        a.c[i] = centre(a.c[i]);
    }
}

void polyFreeze(Poly& a) {
    for (int i = 0; i < kN; ++i) {
        a.c[i] = freeze(a.c[i]);
    }
}

// The sign mask gives the absolute value without branches, and OR keeps the sign bit once any term
// goes negative. Example: bound 5 and c = -5 give 5 - 1 - 5 = -1.
bool polyExceeds(const Poly& a, int32_t bound) {
    int32_t over = 0;
    for (int i = 0; i < kN; ++i) {
        const int32_t sign = a.c[i] >> 31;
        const int32_t magnitude = (a.c[i] ^ sign) - sign;
        over |= (bound - 1 - magnitude);  // negative when magnitude >= bound
    }
    return over < 0;
}

void polyVecDotNtt(Poly& out, const PolyVecL& a, const PolyVecL& b) {
    // Pointer arrays feed dotMontgomery all kL products at once.
    const int32_t* as[kL];
    const int32_t* bs[kL];
    for (int j = 0; j < kL; ++j) {
        as[j] = a[j].c;
        bs[j] = b[j].c;
    }
    dotMontgomery(out.c, as, bs, kL);
}

}  // namespace Crypto::MlDsa
