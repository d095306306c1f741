/*
 * Verifies proof of work on the pool side and builds presigned work records. checkLocalSignShare
 * writes the nonce into its own copy of the blob, hashes the header, and checks the ML-DSA-65
 * signature over the signing message of that header digest. It then recomputes the hash from the
 * header and signature, compares it with the claimed value and tests the difficulty. RecordSigner
 * builds its signer once from a seed, and makeRecord writes the header digest followed by the
 * signature. recordHash reads record `index` from packed bytes at offset index * kWorkRecordSize
 * and hashes the same two parts.
 */
#include "tools/pool_simulator/share_checks.h"

#include <cstring>
#include <stdexcept>

#include "crypto/ml_dsa65.h"
#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"

using namespace Tavrin;

namespace PoolSimulation {

namespace {

// The header digest takes the first 64 bytes of every record, and the signature starts at this
// offset.
constexpr std::size_t kHeaderSize = 64;

}  // namespace

MinerPublicKey minerPublicKey(const std::array<unsigned char, 32>& seed) {
    const Identity::MiningKey key = Identity::deriveMiningKey(seed);
    MinerPublicKey publicKey;
    std::memcpy(publicKey.data(), key.signingPublicKey.data(), publicKey.size());
    return publicKey;
}

std::string checkLocalSignShare(const MinerPublicKey& publicKey, std::vector<unsigned char> blob,
                                std::size_t nonceOffset, int64_t nonce,
                                const std::vector<unsigned char>& signature,
                                const Crypto::Hash& claimedPow, uint64_t difficulty) {
    // A nonce needs four bytes. With a 76-byte blob, the largest accepted offset is 72.
    if (nonceOffset + 4 > blob.size()) {
        throw std::logic_error("nonce slot outside the blob");
    }
    // Only the low 32 bits are written, least significant byte first. For example, nonce
    // 0x123456789 gives low 0x23456789, stored as the bytes 89 67 45 23.
    const auto low = static_cast<uint32_t>(nonce);
    for (int i = 0; i < 4; ++i) {
        blob[nonceOffset + i] = static_cast<unsigned char>(low >> (8 * i));
    }
    const Pow::HeaderDigest header = Pow::headerDigest(blob.data(), blob.size());
    const Pow::HeaderDigest message = Pow::signingMessage(header);
    if (!Crypto::mlDsa65Verify(publicKey.data(), message.data(), message.size(), signature.data(),
                               signature.size())) {
        return "bad signature";
    }
    Crypto::Hash hash;
    // The hash is computed from the header and the signature, so it runs only after the signature
    // has verified.
    if (!Pow::veltranePowerHash(header, signature, hash)) {
        return "hash failed";
    }
    if (hash != claimedPow) {
        return "pow mismatch";
    }
    if (!Pow::meetsDifficulty(hash, difficulty)) {
        return "low difficulty";
    }
    // An empty string means the share passed every check; callers map it to "accepted".
    return "";
}

namespace {

// The signer keeps what it needs; the encoded secret key is wiped at once.
Crypto::MlDsa65Signer makeSigner(const std::array<unsigned char, 32>& keySeed) {
    std::vector<unsigned char> publicKey(Crypto::kMlDsa65PublicKeySize);
    std::vector<unsigned char> secretKey(Crypto::kMlDsa65SecretKeySize);
    Crypto::mlDsa65KeyPair(keySeed.data(), publicKey.data(), secretKey.data());
    // The secret key is wiped right after the signer is built, so only the signer keeps key
    // material.
    Crypto::MlDsa65Signer signer(secretKey.data());
    Crypto::wipe(secretKey.data(), secretKey.size());
    return signer;
}

}  // namespace

RecordSigner::RecordSigner(const std::array<unsigned char, 32>& keySeed)
    : signer(makeSigner(keySeed)) {}

std::string RecordSigner::makeRecord(const std::vector<unsigned char>& blob,
                                     const std::array<unsigned char, 32>& randomness) const {
    const Pow::HeaderDigest header = Pow::headerDigest(blob.data(), blob.size());
    const Pow::HeaderDigest message = Pow::signingMessage(header);
    // The record is sized and zero-filled first, so sign() can write the signature directly after
    // the 64 header bytes.
    std::string record(kWorkRecordSize, '\0');
    std::memcpy(record.data(), header.data(), kHeaderSize);
    signer.sign(message.data(), message.size(), randomness.data(),
                reinterpret_cast<unsigned char*>(record.data()) + kHeaderSize);
    return record;
}

bool recordHash(const std::string& records, std::size_t index, Crypto::Hash& out) {
    // The whole record must fit. For index 2, the string needs at least 3 * kWorkRecordSize bytes.
    if ((index + 1) * kWorkRecordSize > records.size()) {
        return false;
    }
    Pow::HeaderDigest header;
    const auto* record =
        reinterpret_cast<const unsigned char*>(records.data()) + index * kWorkRecordSize;
    std::memcpy(header.data(), record, kHeaderSize);
    return Pow::veltranePowerHash(header, record + kHeaderSize, Pow::kSignatureSize, out);
}

}  // namespace PoolSimulation
