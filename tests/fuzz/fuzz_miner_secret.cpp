// The miner secret file reader on any file content (the file always exists, so nothing is
// ever created).
#include <sys/stat.h>

#include <exception>
#include <string>

#include "identity/miner_secret.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = Fuzz::writeInputFile(data, size);
    // The rig's own file whatever the umask, so that the content is what gets read.
    ::chmod(path.c_str(), 0600);
    try {
        Identity::loadOrCreateMinerSecret(path);
    } catch (const std::exception&) {
    }
    return 0;
}
