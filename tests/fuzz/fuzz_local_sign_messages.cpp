// The local-sign readers (work reply, seed, share reply) on any JSON value.
#include <exception>

#include "pool/pool_messages.h"
#include "tests/fuzz/fuzz_input.h"

using namespace Tavrin;

// Inputs that are not JSON end the run at once. Each reader sits in its own try block, so a throw
// from one never keeps the others from seeing the same value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Common::JsonValue reply;
    try {
        reply = Common::JsonValue::fromString(Fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const LocalSignWork work = parseLocalSignWork(reply);
        // The seed is decoded only when the work reply parsed, so the seed decoder only gets seeds
        // that passed that reader.
        decodePoolSeed(work.seed);
    } catch (const std::exception&) {
    }
    try {
        readLocalSignAccepted(reply);
    } catch (const std::exception&) {
    }
    return 0;
}
