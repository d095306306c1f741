#pragma once

#include <cstddef>

// ML-KEM-768 (FIPS 203) deterministic key generation, ML-KEM.KeyGen_internal(d, z). The miner
// only publishes the encapsulation key; decapsulation is not needed here.
namespace Crypto {

constexpr std::size_t kMlKem768SeedSize = 32;  // each of d and z
constexpr std::size_t kMlKem768PublicKeySize = 1184;
constexpr std::size_t kMlKem768SecretKeySize = 2400;

void mlKem768KeyPair(const unsigned char d[kMlKem768SeedSize],
                     const unsigned char z[kMlKem768SeedSize], unsigned char* ek,
                     unsigned char* dk);

}  // namespace Crypto
