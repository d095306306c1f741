/*
 * Converts polynomials, keys and signatures to and from FIPS 204 byte strings. A generic bit
 * packer writes 256 fixed-width fields least significant bit first. Signed coefficients are stored
 * as offset minus value so that they fit unsigned fields, and z and w1 have their own faster
 * loops. Key and signature layouts are concatenations at fixed offsets. unpackSignature also
 * checks the hint section and returns false when it is malformed.
 */
#include "crypto/ml_dsa65_packing.h"

#include <cstring>

namespace Crypto::MlDsa {
namespace {

// Writes 256 values of `bits` bits each, least significant bit first.
void packBits(unsigned char* out, const uint32_t* values, int bits) {
    // Each value must be below 2^bits, since higher bits would be ORed into the next field. 256 *
    // bits is a multiple of 8, so exactly 32 * bits bytes are written and nothing is left in
    // buffer; with 10 bits that is 320.
    uint64_t buffer = 0;
    int filled = 0;
    for (int i = 0; i < kN; ++i) {
        buffer |= static_cast<uint64_t>(values[i]) << filled;
        filled += bits;
        while (filled >= 8) {
            *out++ = static_cast<unsigned char>(buffer);
            buffer >>= 8;
            filled -= 8;
        }
    }
}

// Bytes are pulled only when fewer than bits remain, so exactly 32 * bits bytes are read.
void unpackBits(uint32_t* values, const unsigned char* in, int bits) {
    const uint32_t mask = (1u << bits) - 1;
    uint64_t buffer = 0;
    int filled = 0;
    for (int i = 0; i < kN; ++i) {
        while (filled < bits) {
            buffer |= static_cast<uint64_t>(*in++) << filled;
            filled += 8;
        }
        values[i] = static_cast<uint32_t>(buffer) & mask;
        buffer >>= bits;
        filled -= bits;
    }
}

// Packs offset - coefficient, which the encodings use to make signed coefficients non-negative.
void packOffset(unsigned char* out, const Poly& p, int32_t offset, int bits) {
    uint32_t values[kN];
    for (int i = 0; i < kN; ++i) {
        // Coefficients must lie in [offset - 2^bits + 1, offset]. Example with eta 4: s = -4
        // stores 8 and s = 4 stores 0.
        values[i] = static_cast<uint32_t>(offset - p.c[i]);
    }
    packBits(out, values, bits);
}

void unpackOffset(Poly& p, const unsigned char* in, int32_t offset, int bits) {
    uint32_t values[kN];
    unpackBits(values, in, bits);
    for (int i = 0; i < kN; ++i) {
        p.c[i] = offset - static_cast<int32_t>(values[i]);
    }
}

void packPlain(unsigned char* out, const Poly& p, int bits) {
    uint32_t values[kN];
    for (int i = 0; i < kN; ++i) {
        values[i] = static_cast<uint32_t>(p.c[i]);
    }
    packBits(out, values, bits);
}

constexpr int kT1Bits = 10;
constexpr int kT0Bits = 13;
constexpr int kEtaBits = 4;
constexpr int kZBits = 20;
constexpr int kW1Bits = 4;

}  // namespace

void packT1(unsigned char* out, const Poly& t1) {
    packPlain(out, t1, kT1Bits);
}

void unpackT1(Poly& t1, const unsigned char* in) {
    uint32_t values[kN];
    unpackBits(values, in, kT1Bits);
    for (int i = 0; i < kN; ++i) {
        t1.c[i] = static_cast<int32_t>(values[i]);
    }
}

void packT0(unsigned char* out, const Poly& t0) {
    packOffset(out, t0, 1 << (kD - 1), kT0Bits);
}

void unpackT0(Poly& t0, const unsigned char* in) {
    unpackOffset(t0, in, 1 << (kD - 1), kT0Bits);
}

void packEta(unsigned char* out, const Poly& s) {
    packOffset(out, s, kEta, kEtaBits);
}

void unpackEta(Poly& s, const unsigned char* in) {
    unpackOffset(s, in, kEta, kEtaBits);
}

void packZ(unsigned char* out, const Poly& z) {
    packOffset(out, z, kGamma1, kZBits);
}

// Runs once per mask polynomial in every signing attempt, so two coefficients (5 bytes) at a
// time instead of the generic bit reader.
void unpackZ(Poly& z, const unsigned char* in) {
    // Five bytes hold two 20-bit fields, the first in the low bits; results lie in [-2^19 + 1,
    // 2^19]. All-zero bytes give two coefficients of 2^19.
    constexpr uint32_t kMask = (1u << kZBits) - 1;
    for (int i = 0; i < kN; i += 2, in += 5) {
        const uint64_t bits = static_cast<uint64_t>(in[0]) | static_cast<uint64_t>(in[1]) << 8 |
                              static_cast<uint64_t>(in[2]) << 16 |
                              static_cast<uint64_t>(in[3]) << 24 |
                              static_cast<uint64_t>(in[4]) << 32;
        z.c[i] = kGamma1 - static_cast<int32_t>(bits & kMask);
        z.c[i + 1] = kGamma1 - static_cast<int32_t>((bits >> kZBits) & kMask);
    }
}

void packW1(unsigned char* out, const Poly& w1) {
    static_assert(kW1Bits == 4);
    for (int i = 0; i < kN / 2; ++i) {
        // Even coefficients go in the low nibble; each must be in [0, 16).
        out[i] = static_cast<unsigned char>(w1.c[2 * i] | (w1.c[2 * i + 1] << 4));
    }
}

void packPublicKey(unsigned char* pk, const unsigned char rho[kSeedBytes], const PolyVecK& t1) {
    std::memcpy(pk, rho, kSeedBytes);
    for (int i = 0; i < kK; ++i) {
        packT1(pk + kSeedBytes + i * kPolyT1Bytes, t1[i]);
    }
}

void unpackPublicKey(unsigned char rho[kSeedBytes], PolyVecK& t1, const unsigned char* pk) {
    std::memcpy(rho, pk, kSeedBytes);
    for (int i = 0; i < kK; ++i) {
        unpackT1(t1[i], pk + kSeedBytes + i * kPolyT1Bytes);
    }
}

// The offsets are rho 0, K 32, tr 64, s1 128, s2 768 and t0 1536, ending at 4032.
void packSecretKey(unsigned char* sk, const SecretKeyParts& parts) {
    std::memcpy(sk, parts.rho, kSeedBytes);
    sk += kSeedBytes;
    std::memcpy(sk, parts.key, kSeedBytes);
    sk += kSeedBytes;
    std::memcpy(sk, parts.tr, kCrhBytes);
    sk += kCrhBytes;
    for (const Poly& p : parts.s1) {
        packEta(sk, p);
        sk += kPolyEtaBytes;
    }
    for (const Poly& p : parts.s2) {
        packEta(sk, p);
        sk += kPolyEtaBytes;
    }
    for (const Poly& p : parts.t0) {
        packT0(sk, p);
        sk += kPolyT0Bytes;
    }
}

void unpackSecretKey(SecretKeyParts& parts, const unsigned char* sk) {
    std::memcpy(parts.rho, sk, kSeedBytes);
    sk += kSeedBytes;
    std::memcpy(parts.key, sk, kSeedBytes);
    sk += kSeedBytes;
    std::memcpy(parts.tr, sk, kCrhBytes);
    sk += kCrhBytes;
    for (Poly& p : parts.s1) {
        unpackEta(p, sk);
        sk += kPolyEtaBytes;
    }
    for (Poly& p : parts.s2) {
        unpackEta(p, sk);
        sk += kPolyEtaBytes;
    }
    for (Poly& p : parts.t0) {
        unpackT0(p, sk);
        sk += kPolyT0Bytes;
    }
}

void packSignature(unsigned char* sig, const unsigned char challenge[kChallengeBytes],
                   const PolyVecL& z, const PolyVecK& hints) {
    std::memcpy(sig, challenge, kChallengeBytes);
    sig += kChallengeBytes;
    for (const Poly& p : z) {
        packZ(sig, p);
        sig += kPolyZBytes;
    }
    // Zeroing first makes unused hint slots zero, which unpackSignature demands. Row i's count
    // byte holds the running total after row i. Example: row 0 hints at 3 and 7 with row 1 empty
    // gives sig[0] = 3, sig[1] = 7 and sig[55] = sig[56] = 2. More than kOmega hints would
    // overwrite the count bytes.
    std::memset(sig, 0, kOmega + kK);
    int index = 0;
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kN; ++j) {
            if (hints[i].c[j] != 0) {
                sig[index++] = static_cast<unsigned char>(j);
            }
        }
        sig[kOmega + i] = static_cast<unsigned char>(index);
    }
}

bool unpackSignature(unsigned char challenge[kChallengeBytes], PolyVecL& z, PolyVecK& hints,
                     const unsigned char* sig) {
    std::memcpy(challenge, sig, kChallengeBytes);
    sig += kChallengeBytes;
    for (Poly& p : z) {
        unpackZ(p, sig);
        sig += kPolyZBytes;
    }
    int index = 0;
    for (int i = 0; i < kK; ++i) {
        std::memset(hints[i].c, 0, sizeof(hints[i].c));
        const int end = sig[kOmega + i];
        // The running totals must never fall and never pass kOmega; on failure, hints are left
        // partly filled.
        if (end < index || end > kOmega) {
            return false;
        }
        const int first = index;
        while (index < end) {
            // Positions must rise strictly inside each polynomial.
            if (index > first && sig[index - 1] >= sig[index]) {
                return false;
            }
            hints[i].c[sig[index]] = 1;
            ++index;
        }
    }
    // Slots past the last total must be zero, as packSignature writes them.
    for (int i = index; i < kOmega; ++i) {
        if (sig[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace Crypto::MlDsa
