#pragma once

#include <array>
#include <cstddef>

namespace Identity {

// HMAC-SHA3-256 (RFC 2104 over SHA3-256, 136-byte block) and HKDF-SHA3-256 (RFC 5869) as used
// to derive the mining key seeds. Stateless; safe to call from any thread.

constexpr std::size_t kHkdfHashSize = 32;
constexpr std::size_t kHkdfMaxOutput = 255 * kHkdfHashSize;  // 8160 bytes

using HkdfPrk = std::array<unsigned char, kHkdfHashSize>;

void hmacSha3_256(const unsigned char* key, std::size_t keySize, const unsigned char* message,
                  std::size_t messageSize, unsigned char out[kHkdfHashSize]);

// PRK = HMAC(salt, ikm); an absent or empty salt means 32 zero bytes.
HkdfPrk hkdfSha3_256Extract(const unsigned char* salt, std::size_t saltSize,
                            const unsigned char* ikm, std::size_t ikmSize);

// The first outSize bytes of T(1) || T(2) || ... Throws std::invalid_argument unless
// 1 <= outSize <= 8160.
void hkdfSha3_256Expand(const HkdfPrk& prk, const unsigned char* info, std::size_t infoSize,
                        unsigned char* out, std::size_t outSize);

// Extract then expand.
void hkdfSha3_256(const unsigned char* salt, std::size_t saltSize, const unsigned char* ikm,
                  std::size_t ikmSize, const unsigned char* info, std::size_t infoSize,
                  unsigned char* out, std::size_t outSize);

}  // namespace Identity
