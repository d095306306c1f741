#pragma once

#include <cstddef>
#include <cstdint>

// Parameter set ML-DSA-65 of FIPS 204 and the byte sizes that follow from it.
namespace Crypto::MlDsa {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;
constexpr int kK = 6;  // rows of A
constexpr int kL = 5;  // columns of A
constexpr int32_t kEta = 4;
constexpr int kTau = 49;
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;
constexpr int kD = 13;  // dropped bits of t

constexpr std::size_t kSeedBytes = 32;       // xi, rho, K, rnd
constexpr std::size_t kCrhBytes = 64;        // tr, mu, rho'
constexpr std::size_t kChallengeBytes = 48;  // c~ = lambda / 4
constexpr std::size_t kPolyT1Bytes = 320;    // 10 bits per coefficient
constexpr std::size_t kPolyT0Bytes = 416;    // 13 bits
constexpr std::size_t kPolyEtaBytes = 128;   // 4 bits
constexpr std::size_t kPolyZBytes = 640;     // 20 bits
constexpr std::size_t kPolyW1Bytes = 128;    // 4 bits

constexpr std::size_t kPublicKeyBytes = kSeedBytes + kK * kPolyT1Bytes;
constexpr std::size_t kSecretKeyBytes =
    2 * kSeedBytes + kCrhBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes;
constexpr std::size_t kSignatureBytes = kChallengeBytes + kL * kPolyZBytes + kOmega + kK;

static_assert(kPublicKeyBytes == 1952);
static_assert(kSecretKeyBytes == 4032);
static_assert(kSignatureBytes == 3309);

}  // namespace Crypto::MlDsa
