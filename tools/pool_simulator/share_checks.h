#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/ml_dsa65.h"

// The pool side of the proof of work: the miner's public key from a seed, the full check of a
// local-sign share, presigned records signed with the simulator's own key, and their hashes.
// All functions are re-entrant; hashing uses the calling thread's yespower region.
namespace PoolSimulation {

using MinerPublicKey = std::array<unsigned char, Crypto::kMlDsa65PublicKeySize>;

MinerPublicKey minerPublicKey(const std::array<unsigned char, 32>& seed);

// Writes the nonce (low 32 bits, little-endian) into the blob at nonceOffset, then checks the
// ML-DSA-65 signature over the signing message of the header digest, recomputes the hash and
// compares it with the claimed one, and tests the difficulty. Returns "" for a good share, or
// the reason: "bad signature", "pow mismatch", "low difficulty", "hash failed".
std::string checkLocalSignShare(const MinerPublicKey& publicKey, std::vector<unsigned char> blob,
                                std::size_t nonceOffset, int64_t nonce,
                                const std::vector<unsigned char>& signature,
                                const Crypto::Hash& claimedPow, uint64_t difficulty);

// Signs presigned work records (64-byte header digest then 3309-byte signature) with a key
// derived from a 32-byte seed. sign() may run on several threads at once.
class RecordSigner {
  public:
    explicit RecordSigner(const std::array<unsigned char, 32>& keySeed);
    // The record for one blob; `randomness` makes the hedged signature reproducible.
    std::string makeRecord(const std::vector<unsigned char>& blob,
                           const std::array<unsigned char, 32>& randomness) const;

  private:
    Crypto::MlDsa65Signer signer;
};

// The proof-of-work hash of record `index` in packed record bytes; false when it fails.
bool recordHash(const std::string& records, std::size_t index, Crypto::Hash& out);

}  // namespace PoolSimulation
