/*
 * Builds SHA3-256, SHA3-512, SHAKE128 and SHAKE256 on KeccakSponge. Each constructor fixes a rate
 * and a padding byte, and absorbing and squeezing go straight to the sponge. The one-shot
 * functions create an object, feed it the whole input once and read the result.
 */
#include "crypto/fips202.h"

namespace Crypto {
namespace {

// Padding bytes: the domain suffix bits followed by the first bit of pad10*1.
constexpr uint8_t kSha3Domain = 0x06;
constexpr uint8_t kShakeDomain = 0x1F;

}  // namespace

Sha3_256::Sha3_256() : sponge_(kSha3_256Rate, kSha3Domain) {}

// The digest is the first squeeze, which pads and finalises the sponge; that is why the object
// needs reset() before reuse.
void Sha3_256::finish(unsigned char* out32) {
    sponge_.squeeze(out32, kSha3_256Size);
}

Sha3_512::Sha3_512() : sponge_(kSha3_512Rate, kSha3Domain) {}

void Sha3_512::finish(unsigned char* out64) {
    sponge_.squeeze(out64, kSha3_512Size);
}

Shake128::Shake128() : sponge_(kShake128Rate, kShakeDomain) {}

Shake256::Shake256() : sponge_(kShake256Rate, kShakeDomain) {}

void sha3_256(const void* data, std::size_t size, unsigned char* out32) {
    Sha3_256 hash;
    hash.update(data, size);
    hash.finish(out32);
}

void sha3_512(const void* data, std::size_t size, unsigned char* out64) {
    Sha3_512 hash;
    hash.update(data, size);
    hash.finish(out64);
}

// The output length is free: the sponge permutes again as often as outSize needs.
void shake128(const void* data, std::size_t size, unsigned char* out, std::size_t outSize) {
    Shake128 xof;
    xof.absorb(data, size);
    xof.squeeze(out, outSize);
}

void shake256(const void* data, std::size_t size, unsigned char* out, std::size_t outSize) {
    Shake256 xof;
    xof.absorb(data, size);
    xof.squeeze(out, outSize);
}

}  // namespace Crypto
