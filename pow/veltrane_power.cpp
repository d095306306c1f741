/*
 * Computes the proof-of-work hash. Tagged SHAKE256 digests give the header digest and the signing
 * message. The work hash runs yespower over the header digest, with a memory string built from the
 * signature and a personalisation derived from a tag, and then takes a tagged SHAKE256 of the
 * header and yespower's output. The pair variant hashes two works in one yespowerHashPair call.
 * meetsDifficulty checks the result against a difficulty.
 */
#include "pow/veltrane_power.h"

#include <cstring>

#include "crypto/fips202.h"
#include "pow/yespower.h"

namespace Pow {

namespace {

constexpr char kHeaderTag[] = "VeltranePower/v2/header";
constexpr char kSignTag[] = "VeltranePower/v2/sign";
constexpr char kMemoryTag[] = "VeltranePower/v2/memory";
constexpr char kFinalTag[] = "VeltranePower/v2/final";

constexpr uint32_t kTableBlocks = 4096;
constexpr uint32_t kBlockFactor = 32;
constexpr std::size_t kPersonalisationSize = 32;

// Tag bytes without the terminator.
template <std::size_t n>
constexpr std::size_t tagSize(const char (&)[n]) {
    return n - 1;
}

// The tag is absorbed before the data, so the same bytes hashed under different tags give
// different digests.
HeaderDigest taggedDigest(const char* tag, std::size_t tagLength, const unsigned char* data,
                          std::size_t size) {
    Crypto::Shake256 shake;
    shake.absorb(tag, tagLength);
    shake.absorb(data, size);
    HeaderDigest out;
    shake.squeeze(out.data(), out.size());
    return out;
}

// Derived on first use and reused afterwards; initialising a function-local static is thread-safe.
const std::array<unsigned char, kPersonalisationSize>& personalisation() {
    static const std::array<unsigned char, kPersonalisationSize> value = [] {
        std::array<unsigned char, kPersonalisationSize> p;
        Crypto::shake256(kMemoryTag, tagSize(kMemoryTag), p.data(), p.size());
        return p;
    }();
    return value;
}

}  // namespace

HeaderDigest headerDigest(const unsigned char* blob, std::size_t size) {
    return taggedDigest(kHeaderTag, tagSize(kHeaderTag), blob, size);
}

HeaderDigest signingMessage(const HeaderDigest& header) {
    return taggedDigest(kSignTag, tagSize(kSignTag), header.data(), header.size());
}

namespace {

// A null pointer or any length other than kSignatureSize is refused before hashing.
bool signatureUsable(const unsigned char* signature, std::size_t signatureSize) {
    return signature != nullptr && signatureSize == kSignatureSize;
}

// The yespower memory string: the signature followed by 0x80, 0x00, 0x00.
void buildMemory(const unsigned char* signature, unsigned char (&memory)[kYespowerMemorySize]) {
    std::memcpy(memory, signature, kSignatureSize);
    memory[kSignatureSize] = 0x80;
    memory[kSignatureSize + 1] = 0x00;
    memory[kSignatureSize + 2] = 0x00;
}

YespowerParams powParams() {
    const auto& pers = personalisation();
    return YespowerParams{kTableBlocks, kBlockFactor, pers.data(), pers.size()};
}

void finalHash(const HeaderDigest& header, const unsigned char (&y)[kYespowerOutputSize],
               Crypto::Hash& out) {
    // The input is tag, header and y concatenated without length prefixes; each part has a fixed
    // size, so the boundaries between them are fixed.
    unsigned char finalInput[tagSize(kFinalTag) + sizeof(HeaderDigest) + kYespowerOutputSize];
    std::memcpy(finalInput, kFinalTag, tagSize(kFinalTag));
    std::memcpy(finalInput + tagSize(kFinalTag), header.data(), header.size());
    std::memcpy(finalInput + tagSize(kFinalTag) + header.size(), y, sizeof y);
    Crypto::shake256(finalInput, sizeof finalInput, out.data(), out.size());
}

}  // namespace

bool veltranePowerHash(const HeaderDigest& header, const unsigned char* signature,
                       std::size_t signatureSize, Crypto::Hash& out) {
    if (!signatureUsable(signature, signatureSize)) {
        return false;
    }
    unsigned char memory[kYespowerMemorySize];
    buildMemory(signature, memory);
    unsigned char y[kYespowerOutputSize];
    // A nonzero yespower result returns false and leaves out untouched.
    if (yespowerHash(header.data(), header.size(), powParams(), memory, y) != 0) {
        return false;
    }
    finalHash(header, y, out);
    return true;
}

bool veltranePowerHashPair(const PowWork& first, const PowWork& second, Crypto::Hash& firstOut,
                           Crypto::Hash& secondOut) {
    // Both signatures are checked before any hashing, so one bad signature fails the pair and
    // neither output is written.
    if (!signatureUsable(first.signature, first.signatureSize) ||
        !signatureUsable(second.signature, second.signatureSize)) {
        return false;
    }
    unsigned char memory[2][kYespowerMemorySize];
    buildMemory(first.signature, memory[0]);
    buildMemory(second.signature, memory[1]);
    unsigned char y[2][kYespowerOutputSize];
    const YespowerInput inputs[2] = {
        {first.header.data(), first.header.size(), memory[0], y[0]},
        {second.header.data(), second.header.size(), memory[1], y[1]},
    };
    // Both outputs are written only after the pair call succeeds.
    if (yespowerHashPair(powParams(), inputs[0], inputs[1]) != 0) {
        return false;
    }
    finalHash(first.header, y[0], firstOut);
    finalHash(second.header, y[1], secondOut);
    return true;
}

bool veltranePowerHash(const HeaderDigest& header, const std::vector<unsigned char>& signature,
                       Crypto::Hash& out) {
    return veltranePowerHash(header, signature.data(), signature.size(), out);
}

// Reads the hash as a 256-bit little-endian integer H and returns true when H * difficulty <
// 2^256. A difficulty of 0 or 1 always passes.
bool meetsDifficulty(const Crypto::Hash& hash, uint64_t difficulty) {
    using u128 = unsigned __int128;
    uint64_t h[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t word = 0;
        for (int b = 7; b >= 0; --b) {
            // Bytes 8i to 8i+7 form h[i] with the least significant byte first, so h[3] is the top
            // word.
            word = (word << 8) | hash[8 * i + b];
        }
        h[i] = word;
    }
    const u128 top = u128(h[3]) * difficulty;
    // If the top word's product already has a high part, the full product is at least 2^256. e.g.
    // h[3] = 2^63 with difficulty 2 gives 2^64 and stops here.
    if ((top >> 64) != 0) {
        return false;  // most hashes end here
    }
    const u128 p0 = u128(h[0]) * difficulty;
    const u128 p1 = u128(h[1]) * difficulty;
    const u128 p2 = u128(h[2]) * difficulty;
    // Adds the column products word by word, carrying upward; a carry out of the top column means
    // the product reached 2^256.
    u128 sum = (p0 >> 64) + uint64_t(p1);
    sum = (sum >> 64) + (p1 >> 64) + uint64_t(p2);
    sum = (sum >> 64) + (p2 >> 64) + uint64_t(top);
    return (sum >> 64) == 0;
}

}  // namespace Pow
