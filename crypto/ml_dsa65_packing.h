#pragma once

#include <cstdint>

#include "crypto/ml_dsa65_params.h"
#include "crypto/ml_dsa65_poly.h"

// Byte encodings of FIPS 204: coefficient packing (little-endian bit order) and the layouts of
// the public key (rho || t1), secret key (rho || K || tr || s1 || s2 || t0) and signature
// (c~ || z || hints).
namespace Crypto::MlDsa {

void packT1(unsigned char* out, const Poly& t1);  // 10 bits, values in [0, 1024)
void unpackT1(Poly& t1, const unsigned char* in);
void packT0(unsigned char* out, const Poly& t0);  // 13 bits of 2^12 - t0
void unpackT0(Poly& t0, const unsigned char* in);
void packEta(unsigned char* out, const Poly& s);  // 4 bits of eta - s
void unpackEta(Poly& s, const unsigned char* in);
void packZ(unsigned char* out, const Poly& z);  // 20 bits of gamma1 - z
void unpackZ(Poly& z, const unsigned char* in);
void packW1(unsigned char* out, const Poly& w1);  // 4 bits, values in [0, 16)

struct SecretKeyParts {
    unsigned char rho[kSeedBytes];
    unsigned char key[kSeedBytes];
    unsigned char tr[kCrhBytes];
    PolyVecL s1;
    PolyVecK s2;
    PolyVecK t0;
};

void packPublicKey(unsigned char* pk, const unsigned char rho[kSeedBytes], const PolyVecK& t1);
void unpackPublicKey(unsigned char rho[kSeedBytes], PolyVecK& t1, const unsigned char* pk);
void packSecretKey(unsigned char* sk, const SecretKeyParts& parts);
void unpackSecretKey(SecretKeyParts& parts, const unsigned char* sk);

// Hints: 0/1 coefficients, at most omega ones in total (the caller checks the count).
void packSignature(unsigned char* sig, const unsigned char challenge[kChallengeBytes],
                   const PolyVecL& z, const PolyVecK& hints);
// False for a malformed hint section (FIPS 204 HintBitUnpack returning failure).
bool unpackSignature(unsigned char challenge[kChallengeBytes], PolyVecL& z, PolyVecK& hints,
                     const unsigned char* sig);

}  // namespace Crypto::MlDsa
