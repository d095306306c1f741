#include "common/payout_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Common::checkPayoutAddress;
using Common::displayPayoutAddress;
using Common::parseShortAccount;
using Common::PayoutAddressForm;

const char kAddressMessage[] =
    "provide a full public QOR address in --address-file, or a valid short H-I-A-C account with "
    "--address";

std::string alnum(std::size_t length) {
    const std::string pool = "Qx7kLm2Zp9";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(pool[i % pool.size()]);
    }
    return text;
}

TEST(ShortAccount, AcceptedForms) {
    struct Case {
        const char* text;
        uint32_t h;
        uint32_t i;
        uint32_t a;
    };
    const Case cases[] = {
        {"12345-7-K3QZ-E", 12345, 7, 626431},
        {"12345-7-k3qz-e", 12345, 7, 626431},
        {"12345-7-K3QZ-e", 12345, 7, 626431},
        {"1234-57-K3QZ-E", 1234, 57, 626431},   // the check covers H and I concatenated
        {"012345-7-K3QZ-E", 12345, 7, 626431},  // leading zeros do not change the check
        {"12345-007-K3QZ-E", 12345, 7, 626431},
        {"0-0-0000-0", 0, 0, 0},
        {"0-0-OoOo-o", 0, 0, 0},  // O reads as 0, in A and in C
        {"4294967295-65535-ZZZZ-X", 4294967295u, 65535, 0xFFFFF},
        {"4294967295-65536-ZZZZ-V", 4294967295u, 65536, 0xFFFFF},  // the parser allows any I
        {"5-6-0007-1", 5, 6, 7},
        {"5-6-0007-I", 5, 6, 7},  // I and L read as 1
        {"5-6-0007-l", 5, 6, 7},
        {"1-1-1111-Q", 1, 1, 0x08421},
        {"1-1-ILil-q", 1, 1, 0x08421},  // canonical A is 1111 for the check
        {"7-99999-ABCD-B", 7, 99999, (10u << 15) | (11u << 10) | (12u << 5) | 13u},
        {"12-34-WXYZ-W", 12, 34, (28u << 15) | (29u << 10) | (30u << 5) | 31u},
    };
    for (const Case& c : cases) {
        Common::ShortAccount account = parseShortAccount(c.text);
        EXPECT_TRUE(account.accepted) << c.text;
        EXPECT_EQ(account.h, c.h) << c.text;
        EXPECT_EQ(account.i, c.i) << c.text;
        EXPECT_EQ(account.a, c.a) << c.text;
    }
}

TEST(ShortAccount, RefusedForms) {
    const char* cases[] = {
        "12345-7-K3QZ-0",                 // wrong check symbol
        "12345-7-K3QU-E",                 // U is not a symbol
        "12345-7-K3QZ-U",                 // nor as a check symbol
        "1-2-3-4-5",                      // four dashes
        "1-2-ABC-0",                      // A of three symbols
        "1-2-ABCDE-0",                    // A of five symbols
        "12345-7-K3QZ",                   // two dashes
        "12345-7-K3QZ-EE",                // check of two characters
        "12345-7-K3QZ-",                  // empty check
        "-7-K3QZ-E",                      // empty H
        "12345--K3QZ-E",                  // empty I
        "4294967296-0-0000-0",            // H above 32 bits (check symbol otherwise right)
        "99999999999999999999-0-0000-J",  // H above 64 bits
        "0-4294967296-0000-0",
        "+12345-7-K3QZ-E",
        " 12345-7-K3QZ-E",
        "12345-7-K3QZ-E ",
        "12345-7-K3Q!-E",
        "12345-7-K3QZ-*",
        "1a-0-0000-0",
        "",
        "---",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parseShortAccount(text).accepted) << text;
    }
}

TEST(PayoutAddress, MinerAcceptanceRule) {
    struct Case {
        std::string address;
        bool accepted;
        PayoutAddressForm form;
    };
    std::string withUnderscore = alnum(120);
    withUnderscore[60] = '_';
    std::string withDash = alnum(100);
    withDash[99] = '-';
    const Case cases[] = {
        {"12345-7-K3QZ-E", true, PayoutAddressForm::ShortAccount},
        {"12345-7-k3qz-e", true, PayoutAddressForm::ShortAccount},
        {"4294967295-65535-ZZZZ-X", true, PayoutAddressForm::ShortAccount},
        {"4294967295-65536-ZZZZ-V", false, {}},  // I above 65535
        {"12345-7-K3QZ-0", false, {}},
        // A valid short account longer than 40 characters is not taken as one.
        {std::string(27, '0') + "12345-7-K3QZ-E", false, {}},
        {std::string(26, '0') + "12345-7-K3QZ-E", true, PayoutAddressForm::ShortAccount},
        {alnum(99), false, {}},
        {alnum(100), true, PayoutAddressForm::FullAddress},
        {alnum(6000), true, PayoutAddressForm::FullAddress},
        {alnum(6001), false, {}},
        {withUnderscore, false, {}},
        {withDash, false, {}},
        {alnum(40), false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(checkPayoutAddress(c.address), c.form) << c.address;
        } else {
            try {
                checkPayoutAddress(c.address);
                ADD_FAILURE() << "accepted: " << c.address;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), kAddressMessage) << c.address;
            }
        }
    }
}

TEST(PayoutAddress, DisplayForms) {
    EXPECT_EQ(displayPayoutAddress("12345-7-K3QZ-E"), "12345-7-K3QZ-E");
    std::string forty = alnum(40);
    EXPECT_EQ(displayPayoutAddress(forty), forty);
    std::string longAddress = "ABCDEFGHIJKLMNOPQR" + alnum(100) + "stuvwxyz";
    EXPECT_EQ(displayPayoutAddress(longAddress), "ABCDEFGHIJKLMNOPQR...stuvwxyz");
    std::string fortyOne = "abcdefghijklmnopqr" + std::string(15, 'x') + "12345678";
    ASSERT_EQ(fortyOne.size(), 41u);
    EXPECT_EQ(displayPayoutAddress(fortyOne), "abcdefghijklmnopqr...12345678");
}

}  // namespace
