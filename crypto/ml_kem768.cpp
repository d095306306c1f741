/*
 * Derives an ML-KEM-768 key pair deterministically from seeds d and z. SHA3-512 hashes d with a
 * rank byte into rho and sigma; rho expands to the matrix A, and sigma through SHAKE256 gives s
 * and e. The code then computes t = A s + e in the NTT domain. ek is encode12(t) || rho, and dk is
 * encode12(s) || ek || SHA3-256(ek) || z. Intermediates live in one heap-allocated scratch struct
 * that is wiped before return.
 */
#include "crypto/ml_kem768.h"

#include <cstring>
#include <memory>

#include "crypto/fips202.h"
#include "crypto/ml_kem768_poly.h"
#include "crypto/wipe.h"

namespace Crypto {

using namespace MlKem;

namespace {

constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPkeSecretKeyBytes = kK * kPolyBytes;
static_assert(kMlKem768PublicKeySize == kK * kPolyBytes + kSeedBytes);
static_assert(kMlKem768SecretKeySize ==
              kPkeSecretKeyBytes + kMlKem768PublicKeySize + kSha3_256Size + kSeedBytes);

// Gathering the matrix and vectors in one heap object lets a single wipeObject clear all of them.
struct KeyGenScratch {
    unsigned char rhoSigma[2 * kSeedBytes];  // (rho, sigma) = G(d || k)
    unsigned char noise[64 * kEta1];
    Poly a[kK][kK];
    Poly s[kK];
    Poly e[kK];
    Poly t[kK];
    Poly product;
};

}  // namespace

void mlKem768KeyPair(const unsigned char d[kMlKem768SeedSize],
                     const unsigned char z[kMlKem768SeedSize], unsigned char* ek,
                     unsigned char* dk) {
    auto scratchOwner = std::make_unique<KeyGenScratch>();
    KeyGenScratch& s = *scratchOwner;

    // G is SHA3-512 over d followed by one byte holding k = 3; its 64-byte output splits into rho
    // (first 32) and sigma (last 32).
    const unsigned char rank = kK;
    Sha3_512 g;
    g.update(d, kMlKem768SeedSize);
    g.update(&rank, 1);
    g.finish(s.rhoSigma);
    const unsigned char* rho = s.rhoSigma;
    const unsigned char* sigma = s.rhoSigma + kSeedBytes;

    unsigned char matrixSeed[kSeedBytes + 2];
    std::memcpy(matrixSeed, rho, kSeedBytes);
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kK; ++j) {
            // j goes in the first extra byte and i in the second, the rho || j || i layout
            // sampleNtt expects.
            matrixSeed[kSeedBytes] = static_cast<unsigned char>(j);
            matrixSeed[kSeedBytes + 1] = static_cast<unsigned char>(i);
            sampleNtt(s.a[i][j], matrixSeed);
        }
    }

    // PRF_eta1(sigma, N) = SHAKE256(sigma || N, 128) with N counting over s then e.
    unsigned char prfInput[kSeedBytes + 1];
    std::memcpy(prfInput, sigma, kSeedBytes);
    // N runs 0..2 for s and 3..5 for e; each 128-byte output feeds sampleCbd with eta 2, and the
    // result is moved into the NTT domain.
    for (int n = 0; n < 2 * kK; ++n) {
        prfInput[kSeedBytes] = static_cast<unsigned char>(n);
        shake256(prfInput, sizeof(prfInput), s.noise, sizeof(s.noise));
        Poly& target = n < kK ? s.s[n] : s.e[n - kK];
        sampleCbd(target, s.noise, kEta1);
        ntt(target);
    }
    wipe(prfInput, sizeof(prfInput));

    // t[i] starts as e[i] and accumulates a[i][j]*s[j] over j, giving row i of A s + e; the
    // encoded t and s are written in the same pass.
    for (int i = 0; i < kK; ++i) {
        s.t[i] = s.e[i];
        for (int j = 0; j < kK; ++j) {
            multiplyNtt(s.product, s.a[i][j], s.s[j]);
            addTo(s.t[i], s.product);
        }
        encode12(ek + i * kPolyBytes, s.t[i]);
        encode12(dk + i * kPolyBytes, s.s[i]);
    }
    std::memcpy(ek + kK * kPolyBytes, rho, kSeedBytes);

    // dk layout: 1152 bytes of encoded s, the 1184-byte ek, a 32-byte hash, then 32-byte z, 2400
    // in total as the static_assert checks.
    unsigned char* out = dk + kPkeSecretKeyBytes;
    std::memcpy(out, ek, kMlKem768PublicKeySize);
    out += kMlKem768PublicKeySize;
    sha3_256(ek, kMlKem768PublicKeySize, out);
    out += kSha3_256Size;
    std::memcpy(out, z, kSeedBytes);
    // This clears sigma, the noise, s and e; the keys remain only in the caller's ek and dk.
    wipeObject(s);
}

}  // namespace Crypto
