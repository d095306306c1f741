// The presigned readers (work reply records, batch terms, durations, share reply tally) on any
// JSON value. The first byte picks the count asked for and the number of shares sent.
#include <exception>

#include "pool/pool_messages.h"
#include "tests/fuzz/fuzz_input.h"

using namespace Tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const unsigned pick = data[0];
    Common::JsonValue reply;
    try {
        reply = Common::JsonValue::fromString(Fuzz::text(data + 1, size - 1));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        Common::JsonValue copy = reply;
        takePresignedRecords(copy, static_cast<int64_t>(pick % 4));
    } catch (const std::exception&) {
    }
    try {
        readPresignedBatchTerms(reply);
        readReplyMilliseconds(reply, "server_ms");
    } catch (const std::exception&) {
    }
    try {
        tallyPresignedShareReply(reply, pick);
    } catch (const std::exception&) {
    }
    return 0;
}
