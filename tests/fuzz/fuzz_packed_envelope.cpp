// The packed work envelope reader, and the presigned record checks on what it returns.
#include <exception>

#include "pool/packed_work.h"
#include "pool/pool_messages.h"
#include "tests/fuzz/fuzz_input.h"

using namespace Tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Common::JsonValue reply;
    try {
        reply = unpackWorkEnvelope(Fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const int64_t count = reply.contains("count") ? reply["count"].getInteger() : 1;
        takePresignedRecords(reply, count);
    } catch (const std::exception&) {
    }
    return 0;
}
