/*
 * Checks that localSignSecretPath puts an empty setting as miner-secret.key beside the running
 * test binary and returns other paths unchanged, and that localSignSecretLine marks a key as
 * loaded or new.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "mining/local_sign_run.h"

namespace {

std::string executableDirectory() {
    char buffer[PATH_MAX];
    // readlink does not null-terminate, so its returned length bounds the string; a failed call is
    // clamped to zero length after the expectation fails.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    EXPECT_GT(length, 0);
    const std::string executable(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
    return executable.substr(0, executable.rfind('/'));
}

TEST(LocalSignRun, SecretFilePathAndLine) {
    struct Case {
        std::string secretFile;
        std::string expectedPath;
    };
    const Case cases[] = {
        {"", executableDirectory() + "/miner-secret.key"},
        {"/srv/rig/secret.key", "/srv/rig/secret.key"},
        {"relative.key", "relative.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secretFile);
        EXPECT_EQ(localSignSecretPath(c.secretFile), c.expectedPath);
    }
    EXPECT_EQ(localSignSecretLine("/a/miner-secret.key", false), "/a/miner-secret.key (loaded)");
    EXPECT_EQ(localSignSecretLine("/a/miner-secret.key", true),
              "/a/miner-secret.key (new: keep this file, it makes your mining key yours)");
}

}  // namespace
