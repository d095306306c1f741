#pragma once

#include <cstddef>
#include <cstdint>

// Four Keccak-f[1600] states permuted side by side with AVX2, for the places that hash several
// independent short inputs at once (the ML-DSA mask expansion). Only call these when
// Crypto::cpuHasAvx2() is true. Stateless functions; safe from any thread.
namespace Crypto {

// state[lane][instance]: lane-major, the four instances interleaved.
void keccakF1600x4(uint64_t state[25][4]);

// SHAKE256 of four inputs of the same length below one block (136 bytes), each squeezed to
// outSize bytes.
void shake256x4(const unsigned char* const in[4], std::size_t inSize, unsigned char* const out[4],
                std::size_t outSize);

}  // namespace Crypto
