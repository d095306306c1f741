// The pool URL reader on any text.
#include <exception>

#include "app/pool_url.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        App::parsePoolEndpoint(Fuzz::text(data, size), "");
    } catch (const std::exception&) {
    }
    return 0;
}
