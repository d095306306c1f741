// The payout address checks and the short account reader on any text.
#include <exception>

#include "common/payout_address.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string address = Fuzz::text(data, size);
    try {
        Common::parseShortAccount(address);
    } catch (const std::exception&) {
    }
    try {
        Common::checkPayoutAddress(address);
        Common::displayPayoutAddress(address);
    } catch (const std::exception&) {
    }
    return 0;
}
