#pragma once

#include <vector>

#include "crypto/hash.h"
#include "pow/veltrane_power.h"

namespace Pow {

// The consensus self-test: a compiled work item is hashed and compared with its compiled
// expected hash, proving that this build computes the consensus value. Stateless apart from the
// calling thread's yespower region; callable from any thread.

struct KnownVector {
    HeaderDigest headerDigest;
    std::vector<unsigned char> signature;
    Crypto::Hash expectedHash;
};

// Throws std::runtime_error "bad compiled self-test vector" or "consensus self-test failed".
void runConsensusSelfTest();
// Throws std::runtime_error "bad compiled self-test vector".
KnownVector knownVector();

// The vector as lowercase hex texts; the variants below take other texts so that the checks on
// malformed vectors can be exercised.
struct SelfTestTexts {
    const char* headerDigest;
    const char* signature;
    const char* expectedHash;
};
SelfTestTexts compiledSelfTestTexts();
void runConsensusSelfTest(const SelfTestTexts& texts);
KnownVector knownVector(const SelfTestTexts& texts);

}  // namespace Pow
