#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {

// The Keccak-f[1600] permutation and the byte-oriented sponge that the SHA-3 and SHAKE
// functions are built on. Lanes are little-endian 64-bit words, lane (x, y) at index x + 5y.
// A KeccakSponge is a plain value: not thread-safe, copyable (a copy forks the hash state).

constexpr std::size_t kKeccakLanes = 25;

constexpr int kKeccakRounds = 24;

// The iota constants of the 24 rounds.
extern const uint64_t kKeccakRoundConstants[kKeccakRounds];

void keccakF1600(uint64_t state[kKeccakLanes]);

class KeccakSponge {
  public:
    // rate in bytes (a multiple of 8, below 200); domain is the padding byte that carries the
    // domain-separation bits and the first bit of pad10*1 (0x06 for SHA-3, 0x1F for SHAKE).
    KeccakSponge(std::size_t rate, uint8_t domain);
    ~KeccakSponge();
    KeccakSponge(const KeccakSponge&) = default;
    KeccakSponge& operator=(const KeccakSponge&) = default;

    void absorb(const void* data, std::size_t size);
    // The first squeeze pads and finalises; absorbing afterwards throws std::logic_error.
    void squeeze(unsigned char* out, std::size_t size);
    // Back to the empty state, keeping rate and domain.
    void reset();

    std::size_t rate() const { return rate_; }

  private:
    void finalise();

    uint64_t state_[kKeccakLanes];
    std::size_t rate_;
    std::size_t position_;  // byte offset inside the current block
    uint8_t domain_;
    bool squeezing_;
};

}  // namespace Crypto
