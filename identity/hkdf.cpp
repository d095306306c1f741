/*
 * Builds HMAC over SHA3-256 with a 136-byte block, and HKDF extract and expand on top of it.
 * hkdfSha3_256 runs extract, then expand, and wipes the pseudorandom key afterwards. Expand makes
 * one HMAC call per 32-byte output block, keyed with that key. HMAC and expand wipe their local
 * key-derived buffers before returning. Output lengths outside 1..8160 raise std::invalid_argument
 * before any hashing.
 */
#include "identity/hkdf.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/fips202.h"
#include "crypto/wipe.h"

namespace Identity {

namespace {

constexpr std::size_t kBlockSize = Crypto::kSha3_256Rate;  // 136
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;

// The counter is one byte, so at most 255 blocks of 32 bytes can be produced; a zero length is
// refused too.
void checkOutputSize(std::size_t outSize) {
    if (outSize == 0 || outSize > kHkdfMaxOutput) {
        throw std::invalid_argument("HKDF output length must be 1..8160 bytes");
    }
}

}  // namespace

void hmacSha3_256(const unsigned char* key, std::size_t keySize, const unsigned char* message,
                  std::size_t messageSize, unsigned char out[kHkdfHashSize]) {
    unsigned char block[kBlockSize] = {};
    // Keys longer than the block are hashed to 32 bytes; shorter keys are zero-padded; an empty
    // key leaves the block all zeros, and its pointer is never read.
    if (keySize > kBlockSize) {
        Crypto::sha3_256(key, keySize, block);
    } else if (keySize > 0) {
        std::memcpy(block, key, keySize);
    }
    unsigned char pad[kBlockSize];
    unsigned char inner[kHkdfHashSize];

    for (std::size_t i = 0; i < kBlockSize; ++i) {
        pad[i] = block[i] ^ kInnerPad;
    }
    Crypto::Sha3_256 hash;
    hash.update(pad, kBlockSize);
    hash.update(message, messageSize);
    hash.finish(inner);

    for (std::size_t i = 0; i < kBlockSize; ++i) {
        pad[i] = block[i] ^ kOuterPad;
    }
    // The hasher is reset and reused for the outer hash over (K ^ opad) || inner.
    hash.reset();
    hash.update(pad, kBlockSize);
    hash.update(inner, kHkdfHashSize);
    hash.finish(out);

    Crypto::wipe(block, sizeof(block));
    Crypto::wipe(pad, sizeof(pad));
    Crypto::wipe(inner, sizeof(inner));
}

HkdfPrk hkdfSha3_256Extract(const unsigned char* salt, std::size_t saltSize,
                            const unsigned char* ikm, std::size_t ikmSize) {
    // The zero salt's length equals the hash size, so an absent salt yields HMAC keyed with 32
    // zero bytes.
    static const unsigned char kZeroSalt[kHkdfHashSize] = {};
    if (salt == nullptr || saltSize == 0) {
        salt = kZeroSalt;
        saltSize = sizeof(kZeroSalt);
    }
    HkdfPrk prk;
    hmacSha3_256(salt, saltSize, ikm, ikmSize, prk.data());
    return prk;
}

void hkdfSha3_256Expand(const HkdfPrk& prk, const unsigned char* info, std::size_t infoSize,
                        unsigned char* out, std::size_t outSize) {
    checkOutputSize(outSize);
    // Message of T(n): T(n-1) || info || n.
    std::vector<unsigned char> messageBuffer(kHkdfHashSize + infoSize + 1);
    unsigned char* message = messageBuffer.data();
    unsigned char block[kHkdfHashSize];
    std::size_t previousSize = 0;
    std::size_t written = 0;
    // For example, outSize 40 takes all 32 bytes of T(1) and 8 of T(2), then stops with written =
    // 40.
    for (unsigned counter = 1; written < outSize; ++counter) {
        if (infoSize > 0) {
            std::memcpy(message + previousSize, info, infoSize);
        }
        message[previousSize + infoSize] = static_cast<unsigned char>(counter);
        hmacSha3_256(prk.data(), prk.size(), message, previousSize + infoSize + 1, block);
        const std::size_t take = std::min(kHkdfHashSize, outSize - written);
        std::memcpy(out + written, block, take);
        written += take;
        // T(n) moves to the front, so info must be copied again on the next pass; the first pass
        // had placed it at offset 0.
        std::memcpy(message, block, kHkdfHashSize);
        previousSize = kHkdfHashSize;
    }
    Crypto::wipe(message, messageBuffer.size());
    Crypto::wipe(block, sizeof(block));
}

void hkdfSha3_256(const unsigned char* salt, std::size_t saltSize, const unsigned char* ikm,
                  std::size_t ikmSize, const unsigned char* info, std::size_t infoSize,
                  unsigned char* out, std::size_t outSize) {
    // Checking first avoids running extract for a length that expand would refuse anyway.
    checkOutputSize(outSize);
    HkdfPrk prk = hkdfSha3_256Extract(salt, saltSize, ikm, ikmSize);
    hkdfSha3_256Expand(prk, info, infoSize, out, outSize);
    Crypto::wipe(prk.data(), prk.size());
}

}  // namespace Identity
