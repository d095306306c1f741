// The HTTP response reader on arbitrary bytes (with the pool's bounds on success and error
// bodies) and its keep-alive decision, then what the pool side does with a 200 reply: the size
// bound, the packed envelope or the JSON reader, and the message readers.
#include <exception>
#include <sstream>

#include "pool/http_parser.h"
#include "pool/packed_work.h"
#include "pool/pool_messages.h"
#include "tests/fuzz/fuzz_input.h"

using namespace Tavrin;

namespace {

void readReply(Common::JsonValue reply) {
    try {
        parseLocalSignWork(reply);
    } catch (const std::exception&) {
    }
    try {
        readLocalSignAccepted(reply);
    } catch (const std::exception&) {
    }
    try {
        takePresignedRecords(reply, 1);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::istringstream stream(Fuzz::text(data, size));
    Tavrin::HttpResponse response;
    Tavrin::HttpParser parser;
    parser.setMaxSuccessBodyLength(4194304);
    parser.setMaxErrorBodyRead(4096);
    try {
        parser.receiveResponse(stream, response);
    } catch (const std::exception&) {
        return 0;
    }
    // Whether the connection would be kept reads the version and the Connection tokens.
    static_cast<void>(response.keepsConnection());
    if (response.getStatus() != 200) {
        return 0;
    }
    try {
        if (response.getHeader("content-type") == kPackedWorkContentType) {
            readReply(unpackWorkEnvelope(response.getBody()));
        } else {
            readReply(Common::JsonValue::fromString(response.getBody()));
        }
    } catch (const std::exception&) {
    }
    return 0;
}
