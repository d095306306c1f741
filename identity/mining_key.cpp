/*
 * Derives the rig's mining key pairs from the pool's 32-byte seed and signs work with the signing
 * secret. Each key pair gets its own HKDF-SHA3-256 output, kept apart by a distinct info text, so
 * the view and signing seeds never coincide. A failure in any key-generation or signing call
 * surfaces as a std::runtime_error carrying one of the fixed texts below. Intermediate seeds and
 * the view secret key live in a local struct whose destructor wipes them on every exit, including
 * a throw.
 */
#include "identity/mining_key.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "crypto/ml_kem768.h"
#include "crypto/wipe.h"
#include "identity/hkdf.h"

using Crypto::MlDsa65Signature;

namespace Identity {

namespace {

constexpr char kViewInfo[] = "veltrane-pq-view-root-v1";
constexpr char kSpendInfo[] = "veltrane-pq-spend-root-v1";
// The view seed holds two ML-KEM seeds back to back, passed to key generation as its first and
// second half.
constexpr std::size_t kViewSeedSize = 2 * Crypto::kMlKem768SeedSize;  // d || z
constexpr std::size_t kSpendSeedSize = Crypto::kMlDsa65SeedSize;

// These texts name the OQS_* calls because they are the messages pools and users already know.
const char kKemFailed[] = "OQS_KEM_ml_kem_768_keypair_derand failed";
const char kDsaKeyFailed[] = "OQS_SIG_ml_dsa_65_keypair_derand failed";
const char kSignFailed[] = "OQS_SIG_ml_dsa_65_sign failed";

void deriveSeed(const KeySeed& seed, const char* info, unsigned char* out, std::size_t size) {
    // No salt is given, and the info length comes from strlen, so the terminating zero byte is not
    // part of the info.
    hkdfSha3_256(nullptr, 0, seed.data(), seed.size(), reinterpret_cast<const unsigned char*>(info),
                 std::strlen(info), out, size);
}

// Runs a signing step and reports any failure inside it with the signing failure text.
template <typename Step>
void signOrThrow(Step step) {
    // Only std::exception is translated into the signing text; anything else thrown by the step
    // passes through unchanged.
    try {
        step();
    } catch (const std::exception&) {
        throw std::runtime_error(kSignFailed);
    }
}

}  // namespace

MiningKey::~MiningKey() {
    Crypto::wipe(signingSecretKey.data(), signingSecretKey.size());
}

MiningKey deriveMiningKey(const KeySeed& seed) {
    MiningKey key;
    struct Seeds {
        unsigned char view[kViewSeedSize];
        unsigned char spend[kSpendSeedSize];
        // Only the view public key is returned; the matching secret key is written here so that it
        // is wiped with the seeds when this function returns.
        unsigned char viewSecretKey[Crypto::kMlKem768SecretKeySize];
        ~Seeds() { Crypto::wipeObject(*this); }
    } seeds;

    deriveSeed(seed, kViewInfo, seeds.view, sizeof(seeds.view));
    try {
        Crypto::mlKem768KeyPair(seeds.view, seeds.view + Crypto::kMlKem768SeedSize,
                                key.viewPublicKey.data(), seeds.viewSecretKey);
    } catch (const std::exception&) {
        throw std::runtime_error(kKemFailed);
    }

    deriveSeed(seed, kSpendInfo, seeds.spend, sizeof(seeds.spend));
    try {
        Crypto::mlDsa65KeyPair(seeds.spend, key.signingPublicKey.data(),
                               key.signingSecretKey.data());
    } catch (const std::exception&) {
        throw std::runtime_error(kDsaKeyFailed);
    }
    return key;
}

MlDsa65Signature signWork(const SigningSecretKey& key, const unsigned char* message,
                          std::size_t length) {
    MlDsa65Signature signature;
    signOrThrow([&] { Crypto::mlDsa65SignHedged(key.data(), message, length, signature.data()); });
    return signature;
}

MlDsa65Signature signWork(const SigningSecretKey& key, const unsigned char* message,
                          std::size_t length, const SignRandomness& randomness) {
    MlDsa65Signature signature;
    signOrThrow([&] {
        Crypto::mlDsa65Sign(key.data(), message, length, randomness.data(), signature.data());
    });
    return signature;
}

WorkSigner::WorkSigner(const SigningSecretKey& key) : signer_(key.data()) {}

MlDsa65Signature WorkSigner::sign(const unsigned char* message, std::size_t length) const {
    MlDsa65Signature signature;
    // The returning overload fills a local signature through the buffer-writing overload, so both
    // report failures the same way.
    sign(message, length, signature);
    return signature;
}

void WorkSigner::sign(const unsigned char* message, std::size_t length,
                      MlDsa65Signature& out) const {
    signOrThrow([&] { signer_.signHedged(message, length, out.data()); });
}

void WorkSigner::sign(const unsigned char* message, std::size_t length,
                      const SignRandomness& randomness, MlDsa65Signature& out) const {
    signOrThrow([&] { signer_.sign(message, length, randomness.data(), out.data()); });
}

}  // namespace Identity
