// The JSON reader on arbitrary text; whatever it accepts must read back the same after being
// written out again.
#include <cstdlib>
#include <exception>

#include "common/json_value.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Common::JsonValue value;
    try {
        value = Common::JsonValue::fromString(Fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string written = value.toString();
    Common::JsonValue again;
    try {
        again = Common::JsonValue::fromString(written);
    } catch (const std::exception&) {
        std::abort();  // the writer produced text its own reader refuses
    }
    if (again.toString() != written) {
        std::abort();
    }
    return 0;
}
