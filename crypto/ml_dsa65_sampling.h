#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"
#include "crypto/ml_dsa65_poly.h"

// The pseudo-random samplers of FIPS 204: ExpandA (SHAKE128 rejection sampling, output already
// in the NTT domain), ExpandS (coefficients in [-eta, eta]), ExpandMask (coefficients in
// (-gamma1, gamma1]) and SampleInBall (the challenge c with tau entries +-1).
namespace Crypto::MlDsa {

void expandA(Matrix& a, const unsigned char rho[kSeedBytes]);
void expandS(PolyVecL& s1, PolyVecK& s2, const unsigned char rhoPrime[kCrhBytes]);
void expandMask(PolyVecL& y, const unsigned char rhoPrime[kCrhBytes], uint16_t kappa);
void sampleInBall(Poly& c, const unsigned char challenge[kChallengeBytes]);

}  // namespace Crypto::MlDsa
