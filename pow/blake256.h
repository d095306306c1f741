#pragma once

#include <cstddef>
#include <cstdint>

namespace Pow {

// BLAKE-256 (14 rounds, the final SHA-3 competition version) with an update interface that
// counts lengths in bits, as the proof-of-work key derivation feeds it, plus HMAC-BLAKE-256.
// A Blake256 object is a plain value (copying forks the state); not thread-safe.

constexpr std::size_t kBlake256Size = 32;
constexpr std::size_t kBlake256BlockSize = 64;

class Blake256 {
  public:
    Blake256();

    // Absorbs `bitLength` bits of `data`: floor(bitLength / 8) bytes are copied, and the buffered
    // length is recorded in bits (buffered whole bytes * 8 + bitLength), so a trailing partial
    // byte counts towards the length without contributing data.
    void update(const unsigned char* data, std::uint64_t bitLength);
    // Pads by bit counts and writes the 32-byte digest. The object must not be used afterwards.
    void finish(unsigned char* out32);

  private:
    void compress(const unsigned char* block);

    std::uint32_t chain_[8];
    std::uint64_t counter_ = 0;  // message bits compressed so far
    std::uint32_t bufferBits_ = 0;
    bool zeroCounter_ = false;  // the final block holds padding only: compress with counter 0
    unsigned char buffer_[kBlake256BlockSize] = {};
};

// One-shot BLAKE-256 of whole bytes.
void blake256(const void* data, std::size_t size, unsigned char* out32);

// HMAC with a 64-byte block over BLAKE-256 (longer keys are hashed first).
void hmacBlake256(const void* key, std::size_t keySize, const void* message, std::size_t size,
                  unsigned char* out32);

// The PBKDF2 step of the proof-of-work core (one iteration) exactly as the system computes it:
// the salt is absorbed with its byte count taken as a bit count and each block index with a
// length of 4 bits. The consensus depends on this behaviour.
void pbkdf2Blake256Step(const unsigned char* password, std::size_t passwordSize,
                        const unsigned char* salt, std::size_t saltSize, unsigned char* out,
                        std::size_t outSize);

}  // namespace Pow
