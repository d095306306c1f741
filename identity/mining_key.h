#pragma once

#include <array>
#include <cstddef>

#include "crypto/ml_dsa65.h"
#include "crypto/ml_kem768.h"

namespace Identity {

// The mining key: derived deterministically from the 32-byte seed the pool hands out, so that
// the pool can recompute the public key and check the signatures of the rig's shares. Also the
// signing call that every mining attempt makes. Functions are re-entrant; a WorkSigner may be
// used from several threads at once (its methods are const).

constexpr std::size_t kKeySeedSize = 32;
constexpr std::size_t kViewPublicKeySize = Crypto::kMlKem768PublicKeySize;
constexpr std::size_t kSigningPublicKeySize = Crypto::kMlDsa65PublicKeySize;
constexpr std::size_t kSigningSecretKeySize = Crypto::kMlDsa65SecretKeySize;
constexpr std::size_t kSignRandomSize = Crypto::kMlDsa65RandomSize;

using KeySeed = std::array<unsigned char, kKeySeedSize>;
using SigningSecretKey = std::array<unsigned char, kSigningSecretKeySize>;
using SigningPublicKey = std::array<unsigned char, kSigningPublicKeySize>;
using ViewPublicKey = std::array<unsigned char, kViewPublicKeySize>;
using SignRandomness = std::array<unsigned char, kSignRandomSize>;

struct MiningKey {
    ViewPublicKey viewPublicKey;
    SigningPublicKey signingPublicKey;
    SigningSecretKey signingSecretKey;

    MiningKey() = default;
    MiningKey(const MiningKey&) = default;
    MiningKey& operator=(const MiningKey&) = default;
    ~MiningKey();  // wipes the secret key
};

// View key = ML-KEM-768 from HKDF(seed, "veltrane-pq-view-root-v1", 64); signing key =
// ML-DSA-65 from HKDF(seed, "veltrane-pq-spend-root-v1", 32). Throws std::runtime_error with
// "OQS_KEM_ml_kem_768_keypair_derand failed" or "OQS_SIG_ml_dsa_65_keypair_derand failed".
MiningKey deriveMiningKey(const KeySeed& seed);

// Hedged ML-DSA-65 signature with an empty context and fresh randomness. Throws
// std::runtime_error "OQS_SIG_ml_dsa_65_sign failed" when signing fails (no randomness).
Crypto::MlDsa65Signature signWork(const SigningSecretKey& key, const unsigned char* message,
                                  std::size_t length);

// The same signature with caller-given randomness (known-answer tests).
Crypto::MlDsa65Signature signWork(const SigningSecretKey& key, const unsigned char* message,
                                  std::size_t length, const SignRandomness& randomness);

// Signs repeatedly with one key: expands the key once (see Crypto::MlDsa65Signer), so each
// signature costs only the signing loop. Signatures equal those of signWork.
class WorkSigner {
  public:
    explicit WorkSigner(const SigningSecretKey& key);

    Crypto::MlDsa65Signature sign(const unsigned char* message, std::size_t length) const;
    // Writes into a caller-owned buffer (no copy of the signature).
    void sign(const unsigned char* message, std::size_t length,
              Crypto::MlDsa65Signature& out) const;
    void sign(const unsigned char* message, std::size_t length, const SignRandomness& randomness,
              Crypto::MlDsa65Signature& out) const;

  private:
    Crypto::MlDsa65Signer signer_;
};

}  // namespace Identity
