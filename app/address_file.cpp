/*
 * Reads a payout address file byte by byte into a string, refusing files longer than
 * kMaxAddressFileBytes, then drops a leading byte-order mark and trailing C white space.
 */
#include "app/address_file.h"

#include <fstream>
#include <stdexcept>

namespace App {

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string readPayoutAddressFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open payout address file");
    }
    std::string address;
    char byte = 0;
    while (file.get(byte)) {
        // Checked before each append, so a file of exactly kMaxAddressFileBytes bytes is accepted
        // and one more byte throws.
        if (address.size() >= kMaxAddressFileBytes) {
            throw std::runtime_error("address file too large");
        }
        address.push_back(byte);
    }
    // The mark is removed before trimming, so a file holding only the mark and white space yields
    // an empty string.
    if (address.size() > 2 && address.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        address.erase(0, 3);
    }
    while (!address.empty() && isCSpace(address.back())) {
        address.pop_back();
    }
    return address;
}

}  // namespace App
