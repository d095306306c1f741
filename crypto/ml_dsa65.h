#pragma once

#include <array>
#include <cstddef>
#include <memory>

// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed, signing and verification through
// the external "pure" interface with an empty context string (M' = 0x00 || 0x00 || M).
// Keys and signatures use the FIPS byte encodings.
namespace Crypto {

constexpr std::size_t kMlDsa65SeedSize = 32;
constexpr std::size_t kMlDsa65RandomSize = 32;
constexpr std::size_t kMlDsa65PublicKeySize = 1952;
constexpr std::size_t kMlDsa65SecretKeySize = 4032;
constexpr std::size_t kMlDsa65SignatureSize = 3309;
constexpr std::size_t kMlDsa65MaxContextSize = 255;

// A signature in its FIPS 204 encoding: the type the miner signs into, hashes and sends.
using MlDsa65Signature = std::array<unsigned char, kMlDsa65SignatureSize>;

// The context string of the external interface; the miner always uses the empty one.
struct MlDsa65Context {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// ML-DSA.KeyGen_internal(xi = seed).
void mlDsa65KeyPair(const unsigned char seed[kMlDsa65SeedSize], unsigned char* pk,
                    unsigned char* sk);

// Signing with caller-given randomness rnd (32 zero bytes give the deterministic variant).
void mlDsa65Sign(const unsigned char* sk, const unsigned char* msg, std::size_t len,
                 const unsigned char rnd[kMlDsa65RandomSize], unsigned char* sig);

// Hedged signing: rnd comes from OpenSSL's RAND_bytes. Throws std::runtime_error when the
// random generator fails.
void mlDsa65SignHedged(const unsigned char* sk, const unsigned char* msg, std::size_t len,
                       unsigned char* sig);

bool mlDsa65Verify(const unsigned char* pk, const unsigned char* msg, std::size_t len,
                   const unsigned char* sig, std::size_t sigLen);
bool mlDsa65Verify(const unsigned char* pk, const unsigned char* msg, std::size_t len,
                   const unsigned char* sig, std::size_t sigLen, const MlDsa65Context& ctx);

// Signs many messages with one secret key: decodes the key once and keeps everything that
// depends only on it (A in the NTT domain, s1, s2 and t0 in the NTT domain, K, tr), so a
// signature skips ExpandA. Wipes its state on destruction. sign() and signHedged() are const
// and may run concurrently on one object from several threads.
class MlDsa65Signer {
  public:
    explicit MlDsa65Signer(const unsigned char* sk);
    ~MlDsa65Signer();
    MlDsa65Signer(MlDsa65Signer&&) noexcept;
    MlDsa65Signer& operator=(MlDsa65Signer&&) noexcept;
    MlDsa65Signer(const MlDsa65Signer&) = delete;
    MlDsa65Signer& operator=(const MlDsa65Signer&) = delete;

    // A context longer than 255 bytes throws std::invalid_argument.
    void sign(const unsigned char* msg, std::size_t len,
              const unsigned char rnd[kMlDsa65RandomSize], unsigned char* sig,
              const MlDsa65Context& ctx = {}) const;
    // Throws std::runtime_error when the random generator fails.
    void signHedged(const unsigned char* msg, std::size_t len, unsigned char* sig) const;

  private:
    struct KeyState;
    std::unique_ptr<KeyState> state_;
};

}  // namespace Crypto
