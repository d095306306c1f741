// The payout address file reader on any file content, then the address checks on what it read.
#include <exception>

#include "app/address_file.h"
#include "common/payout_address.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string address;
    try {
        address = App::readPayoutAddressFile(Fuzz::writeInputFile(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        Common::checkPayoutAddress(address);
    } catch (const std::exception&) {
    }
    return 0;
}
