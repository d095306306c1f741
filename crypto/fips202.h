#pragma once

#include <cstddef>

#include "crypto/keccak.h"

namespace Crypto {

// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202), one-shot and incremental.
// The incremental objects are plain values, not thread-safe; copying one forks its state.

constexpr std::size_t kSha3_256Size = 32;
constexpr std::size_t kSha3_512Size = 64;
constexpr std::size_t kSha3_256Rate = 136;
constexpr std::size_t kSha3_512Rate = 72;
constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

void sha3_256(const void* data, std::size_t size, unsigned char* out32);
void sha3_512(const void* data, std::size_t size, unsigned char* out64);
void shake128(const void* data, std::size_t size, unsigned char* out, std::size_t outSize);
void shake256(const void* data, std::size_t size, unsigned char* out, std::size_t outSize);

class Sha3_256 {
  public:
    Sha3_256();
    void update(const void* data, std::size_t size) { sponge_.absorb(data, size); }
    // Writes the digest; the object must be reset() before it is used again.
    void finish(unsigned char* out32);
    void reset() { sponge_.reset(); }

  private:
    KeccakSponge sponge_;
};

class Sha3_512 {
  public:
    Sha3_512();
    void update(const void* data, std::size_t size) { sponge_.absorb(data, size); }
    void finish(unsigned char* out64);
    void reset() { sponge_.reset(); }

  private:
    KeccakSponge sponge_;
};

// Extendable output: absorb any number of pieces, then squeeze any number of pieces. The first
// squeeze finalises the input; absorbing after it throws std::logic_error.
class Shake128 {
  public:
    Shake128();
    void absorb(const void* data, std::size_t size) { sponge_.absorb(data, size); }
    void squeeze(unsigned char* out, std::size_t size) { sponge_.squeeze(out, size); }
    void reset() { sponge_.reset(); }

  private:
    KeccakSponge sponge_;
};

class Shake256 {
  public:
    Shake256();
    void absorb(const void* data, std::size_t size) { sponge_.absorb(data, size); }
    void squeeze(unsigned char* out, std::size_t size) { sponge_.squeeze(out, size); }
    void reset() { sponge_.reset(); }

  private:
    KeccakSponge sponge_;
};

}  // namespace Crypto
