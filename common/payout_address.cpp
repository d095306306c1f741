/*
 * Validates a configured payout address in one of two forms and shortens it for the console. A
 * short account is four dash-separated fields: two decimal numbers, four base-32 symbols and one
 * check symbol, verified by parseShortAccount with a Luhn mod 32 sum over a check string.
 * checkPayoutAddress tries that form first and otherwise accepts only a long run of ASCII letters
 * and digits. symbolValue folds case and aliases before any lookup, so every comparison is made on
 * canonical symbols.
 */
#include "common/payout_address.h"

#include <stdexcept>
#include <vector>

namespace Common {

namespace {

// A symbol's value is its index here; the alphabet has no I, L, O or U, and indices 0 to 9 are the
// digits themselves.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kAlphabetSize = 32;
constexpr int kInvalidSymbol = -1;

constexpr uint32_t kMaxMinerAccountIndex = 65535;
constexpr std::size_t kFullAddressMinLength = 100;
constexpr std::size_t kFullAddressMaxLength = 6000;
constexpr std::size_t kDisplayHead = 18;
constexpr std::size_t kDisplayTail = 8;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiAlnum(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Value 0..31 of one symbol, with the forgiving reading of I, L and O; -1 when invalid.
int symbolValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c == 'I' || c == 'L') {
        return 1;
    }
    if (c == 'O') {
        return 0;
    }
    // Starts at 10 because digits were already returned above.
    for (int i = 10; i < kAlphabetSize; ++i) {
        if (kAlphabet[i] == c) {
            return i;
        }
    }
    return kInvalidSymbol;
}

// Non-empty decimal digits with a value that fits 32 bits.
bool parseDecimal32(const std::string& text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t total = 0;
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        total = total * 10 + static_cast<uint64_t>(c - '0');
        if (total > UINT32_MAX) {
            return false;  // also stops before 64-bit overflow on very long inputs
        }
    }
    value = static_cast<uint32_t>(total);
    return true;
}

std::vector<std::string> splitAtDashes(const std::string& text) {
    // Starts with one empty part, so empty text gives one part, and leading, trailing or doubled
    // dashes give empty parts, which the callers' field checks reject.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '-') {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// Luhn mod 32 over the check string, walked from its last character with doubling first.
char expectedCheckSymbol(const std::string& checkString) {
    // Example over check string "12": '2' is doubled to 4, '1' adds 1, the sum is 5 and the result
    // is kAlphabet[27], 'V'. A doubled value above 31 folds as in Luhn: 20 becomes 40, then 9.
    int sum = 0;
    bool doubling = true;
    for (auto it = checkString.rbegin(); it != checkString.rend(); ++it) {
        int v = symbolValue(*it);
        if (doubling) {
            v *= 2;
            if (v > 31) {
                v = (v - 32) + 1;
            }
        }
        sum += v;
        doubling = !doubling;
    }
    // The outer modulo maps a sum divisible by 32 to symbol '0' instead of the out-of-range index
    // 32.
    return kAlphabet[(kAlphabetSize - sum % kAlphabetSize) % kAlphabetSize];
}

}  // namespace

ShortAccount parseShortAccount(const std::string& text) {
    ShortAccount result{false, 0, 0, 0};
    std::vector<std::string> parts = splitAtDashes(text);
    if (parts.size() != 4) {
        return result;
    }
    const std::string& hText = parts[0];
    const std::string& iText = parts[1];
    const std::string& aText = parts[2];
    const std::string& cText = parts[3];
    if (cText.size() != 1) {
        return result;
    }
    uint32_t h = 0;
    uint32_t i = 0;
    // The check string uses the decimal fields as typed, so leading zeros change the expected
    // symbol even when h and i are equal.
    if (!parseDecimal32(hText, h) || !parseDecimal32(iText, i)) {
        return result;
    }
    if (aText.size() != 4) {
        return result;
    }
    uint32_t a = 0;
    std::string canonicalA;
    for (char c : aText) {
        int v = symbolValue(c);
        if (v == kInvalidSymbol) {
            return result;
        }
        // Four 5-bit symbols pack into 20 bits, the first symbol highest.
        a = (a << 5) | static_cast<uint32_t>(v);
        // Aliases and lower case become canonical symbols, so every spelling of the A field yields
        // the same check.
        canonicalA.push_back(kAlphabet[v]);
    }
    // The given check symbol is canonicalized too, so a lowercase or aliased check symbol is
    // accepted.
    int check = symbolValue(cText[0]);
    if (check == kInvalidSymbol ||
        kAlphabet[check] != expectedCheckSymbol(hText + iText + canonicalA)) {
        return result;
    }
    return ShortAccount{true, h, i, a};
}

PayoutAddressForm checkPayoutAddress(const std::string& address) {
    // A string of at most 40 characters that fails the short rules falls through but cannot reach
    // the 100-character minimum below, so it throws; lengths 41 to 99 always throw.
    if (address.size() <= kShortAccountMaxLength) {
        ShortAccount account = parseShortAccount(address);
        if (account.accepted && account.i <= kMaxMinerAccountIndex) {
            return PayoutAddressForm::ShortAccount;
        }
    }
    if (address.size() >= kFullAddressMinLength && address.size() <= kFullAddressMaxLength) {
        bool allAlnum = true;
        for (char c : address) {
            allAlnum = allAlnum && isAsciiAlnum(c);
        }
        if (allAlnum) {
            return PayoutAddressForm::FullAddress;
        }
    }
    throw std::runtime_error(
        "provide a full public QOR address in --address-file, or a valid short H-I-A-C account "
        "with --address");
}

std::string displayPayoutAddress(const std::string& address) {
    if (address.size() <= kShortAccountMaxLength) {
        return address;
    }
    // Size is at least 41 here, so the tail substring is in range; a 100-character address shows
    // as 29 characters.
    return address.substr(0, kDisplayHead) + "..." + address.substr(address.size() - kDisplayTail);
}

}  // namespace Common
