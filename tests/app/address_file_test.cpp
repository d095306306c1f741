#include "app/address_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace App;

namespace {

// A private temporary directory for the files of one test.
class AddressFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qor-address-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        for (const std::string& path : written) {
            unlink(path.c_str());
        }
        rmdir(directory.c_str());
    }

    std::string write(const std::string& content) {
        std::string path = directory + "/address" + std::to_string(written.size());
        std::ofstream(path, std::ios::binary) << content;
        written.push_back(path);
        return path;
    }

    std::string errorOf(const std::string& path) {
        try {
            readPayoutAddressFile(path);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    std::string directory;
    std::vector<std::string> written;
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
    EXPECT_EQ(errorOf(directory + "/does-not-exist"), "cannot open payout address file");
}

}  // namespace
