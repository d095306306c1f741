/*
 * Checks that two directories with one prefix differ, sit directly under the system temporary
 * directory with mode 0700, store bytes unchanged and vanish with their contents.
 */
#include "tests/support/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using TestSupport::TemporaryDirectory;

TEST(TemporaryDirectory, PrivateUniqueAndRemovedWithItsContents) {
    std::string path;
    {
        TemporaryDirectory directory("qor-support-test");
        TemporaryDirectory other("qor-support-test");
        path = directory.path();
        EXPECT_NE(path, other.path());
        EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), fs::temp_directory_path()));
        // rfind from position 0 tests that the name starts with the prefix and its dash.
        EXPECT_EQ(fs::path(path).filename().string().rfind("qor-support-test-", 0), 0u) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // The embedded NUL and CR LF would be cut or changed by a text-mode or C-string write.
        const std::string bytes("a\0\r\nb", 5);
        const std::string file = directory.write("data", bytes);
        EXPECT_EQ(file, directory.file("data"));
        std::ifstream in(file, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        EXPECT_EQ(read.str(), bytes);
        fs::create_directory(path + "/nested");
        // A write goes into an existing subdirectory, but a missing parent makes the stream fail
        // and write throw.
        directory.write("nested/more", "x");
        EXPECT_THROW(directory.write("missing/file", "x"), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
