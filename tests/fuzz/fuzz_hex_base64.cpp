// The hex and Base64 readers on any text; hex written out must read back the same bytes.
#include <cstdlib>
#include <exception>
#include <vector>

#include "common/string_tools.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = Fuzz::text(data, size);
    std::vector<unsigned char> bytes;
    Common::fromHex(text, bytes);
    unsigned char fixed[32];
    try {
        Common::fromHex(text, fixed, sizeof fixed);
    } catch (const std::exception&) {
    }
    try {
        Common::base64Decode(text);
    } catch (const std::exception&) {
    }

    const std::string hex = Common::toHex(data, size);
    std::vector<unsigned char> back;
    if (!Common::fromHex(hex, back) || back != std::vector<unsigned char>(data, data + size)) {
        std::abort();
    }
    return 0;
}
