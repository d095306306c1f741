#include "app/address_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

using namespace App;

namespace {

// A private temporary directory for the files of one test.
class AddressFileTest : public ::testing::Test {
  protected:
    std::string write(const std::string& content) {
        return directory.write("address" + std::to_string(written++), content);
    }

    static std::string errorOf(const std::string& path) {
        return TestSupport::errorText([&] { readPayoutAddressFile(path); });
    }

    TestSupport::TemporaryDirectory directory{"qor-address"};
    int written = 0;
};

const std::string kBom = "\xEF\xBB\xBF";

TEST_F(AddressFileTest, ContentCases) {
    struct Case {
        std::string content;
        std::string address;
    };
    const Case cases[] = {
        {"ABC123", "ABC123"},
        {"ABC123\n", "ABC123"},
        {kBom + "ABC123\n", "ABC123"},
        {kBom + "ABC123\r\n \t\v\f", "ABC123"},
        {"  ABC123  \n", "  ABC123"},  // leading white space stays
        {"AB C\t123\n", "AB C\t123"},
        {" " + kBom + "X", " " + kBom + "X"},  // a mark not at the start stays
        {kBom, ""},
        {kBom + "\n\n", ""},
        {"\xEF\xBB", "\xEF\xBB"},  // two bytes: no mark to remove
        {"", ""},
        {"\n", ""},
        {std::string("A\0B\n", 4), std::string("A\0B", 3)},
        {"ABC\xA0", "ABC\xA0"},  // only the C white space set is trimmed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readPayoutAddressFile(write(c.content)), c.address);
    }
}

TEST_F(AddressFileTest, SizeLimitCountsEveryByte) {
    std::string address(6000, 'Q');
    std::string exactly = kBom + address + std::string(6100 - 3 - 6000, '\n');
    ASSERT_EQ(exactly.size(), 6100u);
    EXPECT_EQ(readPayoutAddressFile(write(exactly)), address);
    EXPECT_EQ(errorOf(write(exactly + "\n")), "address file too large");
    EXPECT_EQ(errorOf(write(std::string(100000, 'Q'))), "address file too large");
}

TEST_F(AddressFileTest, MissingFile) {
    EXPECT_EQ(errorOf(directory.file("does-not-exist")), "cannot open payout address file");
}

}  // namespace
