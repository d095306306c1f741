#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Polynomial arithmetic of ML-KEM (FIPS 203) modulo q = 3329: the 7-layer NTT with zeta = 17,
// products in the NTT domain, the samplers SampleNTT and SamplePolyCBD, and 12-bit encoding.
// Values are kept in [0, q); the code has no data-dependent branches outside SampleNTT's
// rejection of public bytes.
namespace Crypto::MlKem {

constexpr int kN = 256;
constexpr int32_t kQ = 3329;

struct Poly {
    int32_t c[kN];
};

void ntt(Poly& f);
// h = f * g in the NTT domain (pairs of degree-one products).
void multiplyNtt(Poly& h, const Poly& f, const Poly& g);
void addTo(Poly& acc, const Poly& f);

// SampleNTT over SHAKE128(seed), seed = rho || j || i (34 bytes).
void sampleNtt(Poly& a, const unsigned char seed[34]);
// SamplePolyCBD_eta over 64 * eta bytes.
void sampleCbd(Poly& f, const unsigned char* bytes, int eta);

constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
void encode12(unsigned char out[kPolyBytes], const Poly& f);

}  // namespace Crypto::MlKem
