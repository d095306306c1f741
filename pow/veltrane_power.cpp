#include "pow/veltrane_power.h"

#include <cstring>

#include "crypto/fips202.h"
#include "pow/yespower.h"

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

HeaderDigest taggedDigest(const char* tag, std::size_t tagLength, const unsigned char* data,
                          std::size_t size) {
    Crypto::Shake256 shake;
    shake.absorb(tag, tagLength);
    shake.absorb(data, size);
    HeaderDigest out;
    shake.squeeze(out.data(), out.size());
    return out;
}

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

bool veltranePowerHash(const HeaderDigest& header, const unsigned char* signature,
                       std::size_t signatureSize, Crypto::Hash& out) {
    if (signature == nullptr || signatureSize != kSignatureSize) {
        return false;
    }
    unsigned char memory[kYespowerMemorySize];
    std::memcpy(memory, signature, kSignatureSize);
    memory[kSignatureSize] = 0x80;
    memory[kSignatureSize + 1] = 0x00;
    memory[kSignatureSize + 2] = 0x00;

    const auto& pers = personalisation();
    const YespowerParams params{kTableBlocks, kBlockFactor, pers.data(), pers.size()};
    unsigned char y[kYespowerOutputSize];
    if (yespowerHash(header.data(), header.size(), params, memory, y) != 0) {
        return false;
    }

    unsigned char finalInput[tagSize(kFinalTag) + sizeof(HeaderDigest) + sizeof y];
    std::memcpy(finalInput, kFinalTag, tagSize(kFinalTag));
    std::memcpy(finalInput + tagSize(kFinalTag), header.data(), header.size());
    std::memcpy(finalInput + tagSize(kFinalTag) + header.size(), y, sizeof y);
    Crypto::shake256(finalInput, sizeof finalInput, out.data(), out.size());
    return true;
}

bool veltranePowerHash(const HeaderDigest& header, const std::vector<unsigned char>& signature,
                       Crypto::Hash& out) {
    return veltranePowerHash(header, signature.data(), signature.size(), out);
}

bool meetsDifficulty(const Crypto::Hash& hash, uint64_t difficulty) {
    using u128 = unsigned __int128;
    uint64_t h[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t word = 0;
        for (int b = 7; b >= 0; --b) {
            word = (word << 8) | hash[8 * i + b];
        }
        h[i] = word;
    }
    const u128 top = u128(h[3]) * difficulty;
    if ((top >> 64) != 0) {
        return false;  // most hashes end here
    }
    const u128 p0 = u128(h[0]) * difficulty;
    const u128 p1 = u128(h[1]) * difficulty;
    const u128 p2 = u128(h[2]) * difficulty;
    u128 sum = (p0 >> 64) + uint64_t(p1);
    sum = (sum >> 64) + (p1 >> 64) + uint64_t(p2);
    sum = (sum >> 64) + (p2 >> 64) + uint64_t(top);
    return (sum >> 64) == 0;
}
