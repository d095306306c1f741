#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/hash.h"
#include "crypto/ml_dsa65.h"

namespace Pow {

// VeltranePower v2: the proof of work of a (header digest, ML-DSA-65 signature) pair and the
// share test against a difficulty. All functions are re-entrant and run on many threads at once;
// hashing uses the calling thread's yespower region.

using HeaderDigest = std::array<unsigned char, 64>;
// Each hash covers an ML-DSA-65 signature; these are the crypto layer's type and size under the
// names the proof of work gives them.
using Signature = Crypto::MlDsa65Signature;
constexpr std::size_t kSignatureSize = Crypto::kMlDsa65SignatureSize;

// SHAKE256("VeltranePower/v2/header" || blob), 64 bytes.
HeaderDigest headerDigest(const unsigned char* blob, std::size_t size);
// SHAKE256("VeltranePower/v2/sign" || header), 64 bytes: the message ML-DSA-65 signs.
HeaderDigest signingMessage(const HeaderDigest& header);

// Writes the 32-byte hash and returns true; returns false without touching `out` when the
// signature is null or not exactly kSignatureSize bytes, or when yespower fails.
bool veltranePowerHash(const HeaderDigest& header, const unsigned char* signature,
                       std::size_t signatureSize, Crypto::Hash& out);
bool veltranePowerHash(const HeaderDigest& header, const std::vector<unsigned char>& signature,
                       Crypto::Hash& out);

// One (header digest, signature) pair for veltranePowerHashPair; both borrowed for the call.
struct PowWork {
    const HeaderDigest& header;
    const unsigned char* signature;
    std::size_t signatureSize;
};

// Two hashes at once on the calling thread, each result exactly what veltranePowerHash gives
// (about 1.4 times the speed of two single calls). Returns false without touching either output
// when either signature is null or not exactly kSignatureSize bytes, or when yespower fails.
bool veltranePowerHashPair(const PowWork& first, const PowWork& second, Crypto::Hash& firstOut,
                           Crypto::Hash& secondOut);

// True when hash * difficulty < 2^256, the hash read as a little-endian 256-bit number.
bool meetsDifficulty(const Crypto::Hash& hash, uint64_t difficulty);

}  // namespace Pow
