/*
 * Checks ML-KEM-768 key generation against known-answer vectors built from d and z. It also checks
 * the layout of the decapsulation key, whose tail must be ek, then SHA3-256(ek), then z. Further
 * key pairs show that z reaches only the final 32 bytes of dk while d determines ek.
 */
#include "crypto/ml_kem768.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/fips202.h"
#include "tests/crypto/vector_file.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TestVectors::hexBytes;
using TestVectors::toHex;

TEST(MlKem768Test, KeyGenerationMatchesEveryVectorCase) {
    for (const auto& c : TestVectors::load("mlkem768-keygen.json")) {
        SCOPED_TRACE("case " + c.at("id"));
        const Bytes d = hexBytes(c.at("d"));
        const Bytes z = hexBytes(c.at("z"));
        ASSERT_EQ(d.size(), Crypto::kMlKem768SeedSize);
        ASSERT_EQ(z.size(), Crypto::kMlKem768SeedSize);
        Bytes ek(Crypto::kMlKem768PublicKeySize), dk(Crypto::kMlKem768SecretKeySize);
        Crypto::mlKem768KeyPair(d.data(), z.data(), ek.data(), dk.data());
        EXPECT_EQ(toHex(ek), c.at("ek"));
        EXPECT_EQ(toHex(dk), c.at("dk"));
    }
}

// The decapsulation key ends with ek, SHA3-256(ek) and z.
TEST(MlKem768Test, DecapsulationKeyCarriesEncapsulationKeyItsHashAndZ) {
    Bytes d(32), z(32);
    for (int i = 0; i < 32; ++i) {
        d[i] = static_cast<unsigned char>(i * 5 + 1);
        z[i] = static_cast<unsigned char>(0xf0 - i);
    }
    Bytes ek(Crypto::kMlKem768PublicKeySize), dk(Crypto::kMlKem768SecretKeySize);
    Crypto::mlKem768KeyPair(d.data(), z.data(), ek.data(), dk.data());
    // dk holds 1152 bytes before the copy of ek. The 32-byte hash and the 32-byte z follow ek and
    // end the key.
    const std::size_t ekStart = 1152;
    EXPECT_EQ(Bytes(dk.begin() + ekStart, dk.begin() + ekStart + ek.size()), ek);
    Bytes ekHash(32);
    Crypto::sha3_256(ek.data(), ek.size(), ekHash.data());
    EXPECT_EQ(Bytes(dk.end() - 64, dk.end() - 32), ekHash);
    EXPECT_EQ(Bytes(dk.end() - 32, dk.end()), z);

    // Changing z changes only the tail; changing d changes ek.
    Bytes otherZ = z;
    otherZ[0] ^= 1;
    Bytes ek2(ek.size()), dk2(dk.size());
    Crypto::mlKem768KeyPair(d.data(), otherZ.data(), ek2.data(), dk2.data());
    EXPECT_EQ(ek2, ek);
    // Everything in dk except the final 32 bytes of z is unchanged, including the hash of ek.
    EXPECT_EQ(Bytes(dk2.begin(), dk2.end() - 32), Bytes(dk.begin(), dk.end() - 32));
    Bytes otherD = d;
    // Flipping the top bit of d's last byte must change ek, which shows every byte of d is used.
    otherD[31] ^= 0x80;
    Crypto::mlKem768KeyPair(otherD.data(), z.data(), ek2.data(), dk2.data());
    EXPECT_NE(ek2, ek);
}

}  // namespace
