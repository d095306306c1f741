/*
 * Implements ML-DSA-65 key generation, signing and verification. MlDsa65Signer unpacks a secret
 * key once into a heap KeyState, with the matrix expanded and the secret vectors already in the
 * NTT domain, so each sign() call only expands masks and runs the rejection loop. The free
 * mlDsa65Sign functions build a fresh signer on every call. Signing and verification share
 * messageRepresentative and challengeHash, so the same key, message, context and w1 give the same
 * mu and challenge on both sides. Key material and signing scratch are wiped with wipeObject
 * before they are released.
 */
#include "crypto/ml_dsa65.h"

#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#include "crypto/fips202.h"
#include "crypto/ml_dsa65_packing.h"
#include "crypto/ml_dsa65_params.h"
#include "crypto/ml_dsa65_poly.h"
#include "crypto/ml_dsa65_reduce.h"
#include "crypto/ml_dsa65_rounding.h"
#include "crypto/ml_dsa65_sampling.h"
#include "crypto/wipe.h"

namespace Crypto {

using namespace MlDsa;

// The public sizes must match the packing layout; a mismatch stops the build.
static_assert(kMlDsa65PublicKeySize == MlDsa::kPublicKeyBytes);
static_assert(kMlDsa65SecretKeySize == MlDsa::kSecretKeyBytes);
static_assert(kMlDsa65SignatureSize == MlDsa::kSignatureBytes);

namespace {

// The first byte of M': zero for signing the message itself rather than a pre-hash.
constexpr unsigned char kPureDomain = 0x00;  // external interface, no pre-hash

// mu = H(tr || M', 64) with M' = 0x00 || |ctx| || ctx || M.
void messageRepresentative(unsigned char mu[kCrhBytes], const unsigned char tr[kCrhBytes],
                           const unsigned char* msg, std::size_t len, const MlDsa65Context& ctx) {
    // The context length is stored in a single byte, so 256 would wrap to 0; longer contexts are
    // refused.
    if (ctx.size > kMlDsa65MaxContextSize) {
        throw std::invalid_argument("ML-DSA-65 context longer than 255 bytes");
    }
    const unsigned char prefix[2] = {kPureDomain, static_cast<unsigned char>(ctx.size)};
    Shake256 xof;
    xof.absorb(tr, kCrhBytes);
    xof.absorb(prefix, sizeof(prefix));
    xof.absorb(ctx.data, ctx.size);
    xof.absorb(msg, len);
    xof.squeeze(mu, kCrhBytes);
}

// c~ = H(mu || w1Encode(w1), 48).
void challengeHash(unsigned char cTilde[kChallengeBytes], const unsigned char mu[kCrhBytes],
                   const PolyVecK& w1) {
    // The rows of w1 are packed one after another, kK rows of kPolyW1Bytes each.
    unsigned char packed[kK * kPolyW1Bytes];
    for (int r = 0; r < kK; ++r) {
        packW1(packed + r * kPolyW1Bytes, w1[r]);
    }
    Shake256 xof;
    xof.absorb(mu, kCrhBytes);
    xof.absorb(packed, sizeof(packed));
    xof.squeeze(cTilde, kChallengeBytes);
}

void drawRandom(unsigned char rnd[kMlDsa65RandomSize]) {
    // RAND_bytes returns 1 only on success; any other result ends signing with an exception, so no
    // signature is made without fresh randomness.
    if (RAND_bytes(rnd, static_cast<int>(kMlDsa65RandomSize)) != 1) {
        throw std::runtime_error("random generator failed");
    }
}

}  // namespace

// Everything sign() needs from the secret key, computed once: the expanded matrix, s1, s2 and t0
// in the NTT domain, and K and tr as raw bytes.
struct MlDsa65Signer::KeyState {
    Matrix a;  // NTT domain
    PolyVecL s1Hat;
    PolyVecK s2Hat;
    PolyVecK t0Hat;
    unsigned char key[kSeedBytes];
    unsigned char tr[kCrhBytes];
};

// Per-signature scratch, wiped afterwards: rejected candidates would leak the key.
struct SignScratch {
    PolyVecL y;
    PolyVecL yHat;
    PolyVecL z;
    PolyVecK w;  // A y in [0, q)
    PolyVecK w1;
    PolyVecK wMinusCs2;
    PolyVecK hints;
    Poly c;
    Poly product;
    unsigned char mu[kCrhBytes];
    unsigned char rhoPrime[kCrhBytes];
    unsigned char cTilde[kChallengeBytes];
};

// The unpacked key parts are heap-allocated and wiped once copied, so afterwards the secrets exist
// only inside KeyState.
MlDsa65Signer::MlDsa65Signer(const unsigned char* sk) : state_(std::make_unique<KeyState>()) {
    auto parts = std::make_unique<SecretKeyParts>();
    unpackSecretKey(*parts, sk);
    expandA(state_->a, parts->rho);
    state_->s1Hat = parts->s1;
    state_->s2Hat = parts->s2;
    state_->t0Hat = parts->t0;
    polyVecNtt(state_->s1Hat);
    polyVecNtt(state_->s2Hat);
    polyVecNtt(state_->t0Hat);
    std::memcpy(state_->key, parts->key, kSeedBytes);
    std::memcpy(state_->tr, parts->tr, kCrhBytes);
    wipeObject(*parts);
}

MlDsa65Signer::~MlDsa65Signer() {
    // state_ is null after a move, so only a signer that still owns a key wipes it.
    if (state_) {
        wipeObject(*state_);
    }
}

MlDsa65Signer::MlDsa65Signer(MlDsa65Signer&&) noexcept = default;

MlDsa65Signer& MlDsa65Signer::operator=(MlDsa65Signer&& other) noexcept {
    if (this != &other) {
        // The old key is wiped before the move releases its storage. The moved-from signer is left
        // with a null state_, and sign() dereferences state_, so it must not sign.
        if (state_) {
            wipeObject(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

void MlDsa65Signer::sign(const unsigned char* msg, std::size_t len,
                         const unsigned char rnd[kMlDsa65RandomSize], unsigned char* sig,
                         const MlDsa65Context& ctx) const {
    const KeyState& key = *state_;
    // On the stack (about 41 KiB): signing runs once per mining attempt and must not allocate.
    SignScratch s;

    // mu binds tr, the context and the message. It is hashed again below together with K and this
    // call's randomness.
    messageRepresentative(s.mu, key.tr, msg, len, ctx);
    {
        Shake256 xof;  // rho'' = H(K || rnd || mu, 64)
        xof.absorb(key.key, kSeedBytes);
        xof.absorb(rnd, kMlDsa65RandomSize);
        xof.absorb(s.mu, kCrhBytes);
        xof.squeeze(s.rhoPrime, kCrhBytes);
    }

    // Each attempt expands a new mask y. kappa advances by kL, the number of polynomials in y, and
    // the loop ends only when a candidate passes every check.
    for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + kL)) {
        expandMask(s.y, s.rhoPrime, kappa);
        s.yHat = s.y;
        polyVecNtt(s.yHat);
        // w = A y: one NTT-domain dot product per row, transformed back, then moved into [0, q) so
        // that highBits sees canonical values.
        for (int r = 0; r < kK; ++r) {
            polyVecDotNtt(s.w[r], key.a[r], s.yHat);
            polyInverseNttToMont(s.w[r]);
            for (int i = 0; i < kN; ++i) {
                s.w[r].c[i] = addQIfNegative(s.w[r].c[i]);
                s.w1[r].c[i] = highBits(s.w[r].c[i]);
            }
        }
        // c is sampled from c~ and moved to the NTT domain, so c s1, c s2 and c t0 become
        // pointwise products.
        challengeHash(s.cTilde, s.mu, s.w1);
        sampleInBall(s.c, s.cTilde);
        polyNtt(s.c);

        // Each check is skipped once an earlier one fails. z = y + c s1 must stay within gamma1 -
        // beta in every coefficient, or the candidate is rejected.
        bool rejected = false;
        for (int j = 0; j < kL && !rejected; ++j) {
            polyPointwise(s.product, s.c, key.s1Hat[j]);
            polyInverseNttToMont(s.product);
            polyCentre(s.product);
            polyAdd(s.z[j], s.y[j], s.product);
            rejected = polyExceeds(s.z[j], kGamma1 - kBeta);
        }
        // The low part of w - c s2 must stay within gamma2 - beta. wMinusCs2 is kept frozen for
        // the hint step, and product serves as scratch for the low parts.
        for (int r = 0; r < kK && !rejected; ++r) {
            polyPointwise(s.product, s.c, key.s2Hat[r]);
            polyInverseNttToMont(s.product);
            polyCentre(s.product);
            polySub(s.wMinusCs2[r], s.w[r], s.product);
            polyFreeze(s.wMinusCs2[r]);
            for (int i = 0; i < kN; ++i) {
                s.product.c[i] = decompose(s.wMinusCs2[r].c[i]).low;
            }
            rejected = polyExceeds(s.product, kGamma2 - kBeta);
        }
        // c t0 must stay within gamma2. A row that fails still finishes its hints, but hintCount
        // matters only when no check failed.
        int hintCount = 0;
        for (int r = 0; r < kK && !rejected; ++r) {
            polyPointwise(s.product, s.c, key.t0Hat[r]);
            polyInverseNttToMont(s.product);
            polyCentre(s.product);
            rejected = polyExceeds(s.product, kGamma2);
            for (int i = 0; i < kN; ++i) {
                // A hint is set where adding c t0 changes the high part of w - c s2. This lets the
                // verifier recover w1 from A z - c t1 2^d.
                const int32_t shifted = freeze(s.wMinusCs2[r].c[i] + s.product.c[i]);
                s.hints[r].c[i] = makeHint(shifted, s.wMinusCs2[r].c[i]);
                hintCount += s.hints[r].c[i];
            }
        }
        // After the break, s holds the accepted c~, z and hints that packSignature reads.
        if (!rejected && hintCount <= kOmega) {
            break;
        }
    }
    packSignature(sig, s.cTilde, s.z, s.hints);
    // The scratch holds y and products with the secret vectors, so it is wiped even though it
    // lives on the stack.
    wipeObject(s);
}

// Fresh randomness on each call, so signing the same message twice gives different signatures.
void MlDsa65Signer::signHedged(const unsigned char* msg, std::size_t len,
                               unsigned char* sig) const {
    unsigned char rnd[kMlDsa65RandomSize];
    drawRandom(rnd);
    sign(msg, len, rnd, sig);
    wipe(rnd, sizeof(rnd));
}

void mlDsa65KeyPair(const unsigned char seed[kMlDsa65SeedSize], unsigned char* pk,
                    unsigned char* sk) {
    // Heap scratch for the matrix and vectors, wiped in one call at the end.
    struct KeyGenScratch {
        unsigned char expanded[2 * kSeedBytes + kCrhBytes];  // rho || rho' || K
        Matrix a;
        SecretKeyParts parts;
        PolyVecL s1Hat;
        PolyVecK t1;
    };
    auto scratchOwner = std::make_unique<KeyGenScratch>();
    KeyGenScratch& s = *scratchOwner;

    // The seed is hashed with the dimensions k and l appended, so the expansion depends on the
    // parameter set as well as the seed.
    const unsigned char dimensions[2] = {static_cast<unsigned char>(kK),
                                         static_cast<unsigned char>(kL)};
    Shake256 xof;
    xof.absorb(seed, kMlDsa65SeedSize);
    xof.absorb(dimensions, sizeof(dimensions));
    xof.squeeze(s.expanded, sizeof(s.expanded));
    // Offsets follow the part sizes: rho takes kSeedBytes, rho' takes kCrhBytes, and K takes
    // kSeedBytes.
    const unsigned char* rho = s.expanded;
    const unsigned char* rhoPrime = s.expanded + kSeedBytes;
    const unsigned char* key = s.expanded + kSeedBytes + kCrhBytes;

    expandA(s.a, rho);
    expandS(s.parts.s1, s.parts.s2, rhoPrime);
    s.s1Hat = s.parts.s1;
    polyVecNtt(s.s1Hat);
    // t = A s1 + s2 row by row, reduced with polyFreeze so that power2Round splits each
    // coefficient into t1 for the public key and t0 for the secret key.
    for (int r = 0; r < kK; ++r) {
        Poly t;
        polyVecDotNtt(t, s.a[r], s.s1Hat);
        polyInverseNttToMont(t);
        polyAdd(t, t, s.parts.s2[r]);
        polyFreeze(t);
        for (int i = 0; i < kN; ++i) {
            const Split split = power2Round(t.c[i]);
            s.t1[r].c[i] = split.high;
            s.parts.t0[r].c[i] = split.low;
        }
        // t holds values derived from the secret vectors, so each row's copy is wiped.
        wipeObject(t);
    }
    packPublicKey(pk, rho, s.t1);
    std::memcpy(s.parts.rho, rho, kSeedBytes);
    std::memcpy(s.parts.key, key, kSeedBytes);
    // tr is the hash of the packed public key, the same value that verification recomputes from
    // pk.
    shake256(pk, kPublicKeyBytes, s.parts.tr, kCrhBytes);
    packSecretKey(sk, s.parts);
    wipeObject(s);
}

// Each call unpacks the key and expands the matrix again; a long-lived MlDsa65Signer does that
// only once.
void mlDsa65Sign(const unsigned char* sk, const unsigned char* msg, std::size_t len,
                 const unsigned char rnd[kMlDsa65RandomSize], unsigned char* sig) {
    MlDsa65Signer(sk).sign(msg, len, rnd, sig);
}

void mlDsa65SignHedged(const unsigned char* sk, const unsigned char* msg, std::size_t len,
                       unsigned char* sig) {
    MlDsa65Signer(sk).signHedged(msg, len, sig);
}

// Verifies against a default-constructed context.
bool mlDsa65Verify(const unsigned char* pk, const unsigned char* msg, std::size_t len,
                   const unsigned char* sig, std::size_t sigLen) {
    return mlDsa65Verify(pk, msg, len, sig, sigLen, MlDsa65Context{});
}

bool mlDsa65Verify(const unsigned char* pk, const unsigned char* msg, std::size_t len,
                   const unsigned char* sig, std::size_t sigLen, const MlDsa65Context& ctx) {
    // Wrong lengths return false here rather than reaching messageRepresentative, which throws on
    // an oversized context.
    if (sigLen != kSignatureBytes || ctx.size > kMlDsa65MaxContextSize) {
        return false;
    }
    struct VerifyScratch {
        unsigned char rho[kSeedBytes];
        unsigned char tr[kCrhBytes];
        unsigned char mu[kCrhBytes];
        unsigned char cTilde[kChallengeBytes];
        unsigned char cTildeCheck[kChallengeBytes];
        Matrix a;
        PolyVecK t1;
        PolyVecL z;
        PolyVecK hints;
        PolyVecK w1;
        Poly c;
        Poly product;
    };
    auto scratchOwner = std::make_unique<VerifyScratch>();
    VerifyScratch& s = *scratchOwner;

    // unpackPublicKey has no failure result; only the signature encoding is checked.
    unpackPublicKey(s.rho, s.t1, pk);
    if (!unpackSignature(s.cTilde, s.z, s.hints, sig)) {
        return false;
    }
    // The same bound sign() enforces on z; a larger z is refused before any hashing.
    for (const Poly& p : s.z) {
        if (polyExceeds(p, kGamma1 - kBeta)) {
            return false;
        }
    }
    shake256(pk, kPublicKeyBytes, s.tr, kCrhBytes);
    messageRepresentative(s.mu, s.tr, msg, len, ctx);
    expandA(s.a, s.rho);
    sampleInBall(s.c, s.cTilde);
    polyNtt(s.c);
    polyVecNtt(s.z);
    // w1' = UseHint(h, A z - c t1 2^d). t1 is shifted left by kD to undo power2Round, the products
    // are taken in the NTT domain, and the result is moved into [0, q) before useHint.
    for (int r = 0; r < kK; ++r) {
        Poly& w = s.w1[r];
        polyVecDotNtt(w, s.a[r], s.z);
        for (int i = 0; i < kN; ++i) {
            s.t1[r].c[i] <<= kD;
        }
        polyNtt(s.t1[r]);
        polyPointwise(s.product, s.c, s.t1[r]);
        polySub(w, w, s.product);
        polyInverseNttToMont(w);
        for (int i = 0; i < kN; ++i) {
            w.c[i] = useHint(s.hints[r].c[i], addQIfNegative(w.c[i]));
        }
    }
    // The signature is accepted only when the challenge recomputed from mu and w1' equals the c~
    // it carries.
    challengeHash(s.cTildeCheck, s.mu, s.w1);
    return std::memcmp(s.cTilde, s.cTildeCheck, kChallengeBytes) == 0;
}

}  // namespace Crypto
