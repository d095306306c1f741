// The miner secret file reader on any file content (the file always exists, so nothing is
// ever created).
#include <exception>

#include "identity/miner_secret.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        Identity::loadOrCreateMinerSecret(Fuzz::writeInputFile(data, size));
    } catch (const std::exception&) {
    }
    return 0;
}
