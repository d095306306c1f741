#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// The two payout address forms: a full public address (only its shape is checked here) and the
// short account "H-I-A-C" with its Luhn mod 32 check symbol. Stateless; thread-safe.

struct ShortAccount {
    bool accepted;
    uint32_t h;
    uint32_t i;
    uint32_t a;  // 20-bit value of the A field
};

// Parses and verifies a short account. Never throws; the numbers are meaningful only when
// accepted.
ShortAccount parseShortAccount(const std::string& text);

enum class PayoutAddressForm { ShortAccount, FullAddress };

// The longest short account: only addresses up to this length are tried as one, and the console
// shows them whole.
inline constexpr std::size_t kShortAccountMaxLength = 40;

// The miner's acceptance rule for the configured address: a short account of at most 40
// characters whose I part is at most 65535, else a full address of 100..6000 ASCII letters and
// digits. Anything else throws std::runtime_error with the user-facing message.
PayoutAddressForm checkPayoutAddress(const std::string& address);

// Console form, used by the payout lines of both banners: addresses of up to 40 characters
// unchanged, longer ones as the first 18 characters, "..." and the last 8.
std::string displayPayoutAddress(const std::string& address);

}  // namespace Common
