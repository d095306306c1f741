/*
 * Tests loading or creating the miner secret file through loadOrCreateMinerSecret, each test in
 * its own temporary directory held by the fixture. The tests pin the file format it accepts and
 * the exact user messages for damaged, over-permissive, foreign-owned and non-regular files, for
 * followed links, and for creation and write failures. Cases that could block for ever on a FIFO,
 * or that change process limits, run in a ChildProcess whose standard output carries the error
 * text back. The last test races pairs of processes on one path and checks that exactly one
 * creates the file and both read the same secret.
 */
#include "identity/miner_secret.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

using namespace Identity;

namespace {

namespace fs = std::filesystem;

// 64 hex digits in mixed case. kLowerDigits is the same text in lowercase, which is how every
// accepted file must come back.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
const std::string kLowerDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class MinerSecretTest : public ::testing::Test {
  protected:
    // Most tests reuse the default name, and looping cases overwrite that one file.
    std::string path(const std::string& name = "miner-secret.key") const {
        return (directory_ / name).string();
    }
    // Writes the rig's own file (0600, whatever the umask), so that its content is what counts.
    void write(const std::string& file, const std::string& content) const {
        {
            // The inner scope closes the stream, so all content is written before the chmod and
            // before the test reads the file.
            std::ofstream out(file, std::ios::binary);
            out << content;
        }
        ::chmod(file.c_str(), 0600);
    }
    // Binary mode keeps CR, the byte-order mark and every other byte, so comparisons with the
    // written content are exact.
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the load through TestSupport::errorText, so tests compare the thrown message as a plain
    // string.
    static std::string errorOf(const std::string& file) {
        return TestSupport::errorText([&] { loadOrCreateMinerSecret(file); });
    }
    // Counts every entry in the test directory, so a leftover temporary file or an extra link
    // changes the number.
    std::size_t entryCount() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(directory_), fs::directory_iterator()));
    }

    TestSupport::TemporaryDirectory temporary{"miner-secret-test"};
    // Initialised after temporary, because members are built in declaration order; the directory
    // must exist before its path is taken.
    const fs::path directory_ = temporary.path();
};

TEST_F(MinerSecretTest, MissingFileIsCreatedThenReadBack) {
    const std::string file = path();
    const MinerSecret created = loadOrCreateMinerSecret(file);
    EXPECT_TRUE(created.created);
    // 64 lowercase hex characters plus a newline make the 65 bytes that st_size is checked against
    // below.
    ASSERT_EQ(created.secret.size(), 64u);
    EXPECT_EQ(created.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read(file), created.secret + "\n");

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 65);
    EXPECT_EQ(entryCount(), 1u);  // no temporary file left behind

    // The second call finds the file and reads it, so created is false.
    const MinerSecret loaded = loadOrCreateMinerSecret(file);
    EXPECT_FALSE(loaded.created);
    EXPECT_EQ(loaded.secret, created.secret);
    EXPECT_EQ(read(file), created.secret + "\n");  // never rewritten

    // Two new files get different secrets.
    EXPECT_NE(loadOrCreateMinerSecret(path("second.key")).secret, created.secret);
}

TEST_F(MinerSecretTest, AcceptedContents) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string content;
    };
    // Every case must read back as kLowerDigits. Case is folded, a leading byte-order mark and
    // trailing white space are dropped, and only the first 256 characters are read. So 64 digits
    // plus 192 spaces reach exactly 256, and the "zz" after them is never seen.
    const Case cases[] = {
        {"uppercase with CRLF", kDigits + "\r\n"},
        {"no trailing newline", kDigits},
        {"byte-order mark", bom + kDigits + "\n"},
        {"trailing tabs and form feeds", kDigits + "\t\v\f \n\n"},
        {"300 trailing spaces (only 256 characters are read)", kDigits + std::string(300, ' ')},
        {"garbage after the 256-character limit", kDigits + std::string(192, ' ') + "zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path();
        write(file, c.content);
        const MinerSecret secret = loadOrCreateMinerSecret(file);
        EXPECT_EQ(secret.secret, kLowerDigits);
        EXPECT_FALSE(secret.created);
        // An accepted file is never rewritten, even when its content is not in the form the miner
        // would write.
        EXPECT_EQ(read(file), c.content);
    }
}

TEST_F(MinerSecretTest, DamagedContentsAreRejectedWithTheUserMessage) {
    struct Case {
        const char* name;
        std::string content;
    };
    // With 200 leading spaces only 56 digits fall inside the 256-character window, so that file
    // reads as damaged. Leading white space and a partial byte-order mark are not skipped either.
    const Case cases[] = {
        {"leading space", " " + kDigits},
        {"63 digits", kDigits.substr(0, 63) + "\n"},
        {"65 digits", kDigits + "a\n"},
        {"non-hex character", kDigits.substr(0, 10) + "g" + kDigits.substr(11)},
        {"64 zeros", std::string(64, '0') + "\n"},
        {"empty file", ""},
        {"digits beyond the 256-character limit", std::string(200, ' ') + kDigits},
        {"partial byte-order mark", "\xEF\xBB" + kDigits},
        {"white space inside", kDigits.substr(0, 32) + " " + kDigits.substr(32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path();
        write(file, c.content);
        // One message covers every kind of damage; it names the path and how to recover.
        EXPECT_EQ(errorOf(file),
                  "miner secret file is damaged: " + file +
                      " (it must hold 64 hex characters; move it away and the miner makes a new "
                      "one, with a new mining key)");
        EXPECT_EQ(read(file), c.content);  // left as it was
    }
}

// A path that exists but cannot be opened for reading: a dangling symbolic link fails to open
// (even for root, unlike a file with mode 000), and exclusive creation reports that it exists.
TEST_F(MinerSecretTest, ExistingUnreadablePathReportsTheRace) {
    const std::string file = path();
    // The link points into a directory that does not exist, so opening it for reading fails, yet
    // exclusive creation finds the link already there.
    fs::create_symlink(directory_ / "nowhere" / "target.key", file);
    EXPECT_EQ(errorOf(file), "miner secret file appeared while creating it; start the miner again");
    EXPECT_TRUE(fs::is_symlink(file));
    // Nothing is created through the link, neither its target nor the missing directory.
    EXPECT_FALSE(fs::exists(directory_ / "nowhere"));
    // Only the link remains in the test directory: no secret file and no temporary file.
    EXPECT_EQ(entryCount(), 1u);
}

// ---- The file must be the rig's own ----------------------------------------------------------

// A good secret file with exactly `mode`, whatever the umask.
void writeSecretFile(const std::string& file, mode_t mode) {
    // The chmod sets the exact mode whatever bits the umask cleared at creation. An ASSERT failing
    // in this void helper returns only from the helper, so the calling test goes on.
    std::ofstream(file, std::ios::binary) << kDigits << "\n";
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

TEST_F(MinerSecretTest, AFileOnlyTheOwnerCanReadIsLoadedWithoutAWarning) {
    const std::string file = path();
    writeSecretFile(file, 0600);
    const MinerSecret secret = loadOrCreateMinerSecret(file);
    EXPECT_EQ(secret.secret, kLowerDigits);
    EXPECT_EQ(secret.warning, "");
    // The miner's own new file needs no warning, neither when made nor when loaded again.
    const MinerSecret created = loadOrCreateMinerSecret(path("new.key"));
    EXPECT_TRUE(created.created);
    EXPECT_EQ(created.warning, "");
    EXPECT_EQ(loadOrCreateMinerSecret(path("new.key")).warning, "");
}

TEST_F(MinerSecretTest, AFileOthersCanReadIsLoadedWithAWarning) {
    // Each mode lets the group or others read but not write. The last is 0444, so an owner who
    // lacks write permission is still only warned about the read bits.
    for (const mode_t mode : {0644, 0640, 0604, 0400 | 0044}) {
        SCOPED_TRACE(mode);
        const std::string file = path();
        writeSecretFile(file, mode);
        const MinerSecret secret = loadOrCreateMinerSecret(file);
        EXPECT_EQ(secret.secret, kLowerDigits);
        char shown[8];
        // %04o prints the mode as four octal digits, e.g. 0644 as "0644", the form the message
        // uses.
        std::snprintf(shown, sizeof(shown), "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(secret.warning, "warning: miner secret file " + file + " has mode " + shown +
                                      ", readable by other users: whoever reads it knows the "
                                      "mining key (fix: chmod 600 " +
                                      file + ")");
        // Removed so that the next mode starts from a newly written file.
        fs::remove(file);
    }
}

TEST_F(MinerSecretTest, AFileOthersCanWriteIsRefused) {
    // Each mode gives write permission to the group or others. 0666 is readable too, yet it is
    // refused with the write message rather than loaded with the read warning.
    for (const mode_t mode : {0666, 0620, 0602, 0622}) {
        SCOPED_TRACE(mode);
        const std::string file = path();
        writeSecretFile(file, mode);
        char shown[8];
        std::snprintf(shown, sizeof(shown), "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(errorOf(file), "miner secret file " + file + " has mode " + shown +
                                     ", writable by other users: whoever changes it chooses the "
                                     "mining key (fix: chmod 600 " +
                                     file + ")");
        EXPECT_EQ(read(file), kDigits + "\n");  // left as it was
        fs::remove(file);
    }
}

TEST_F(MinerSecretTest, AFileOfAnotherUserIsRefused) {
    // Changing a file's owner to another user needs root, so other runners skip.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const std::string file = path();
    writeSecretFile(file, 0600);
    // uid and gid 65534; the message below must name that uid and root as the user running the
    // miner.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string error = errorOf(file);
    // The account of uid 65534 is "nobody" on Debian; the line names it either way.
    EXPECT_EQ(error.rfind("miner secret file " + file + " belongs to user ", 0), 0u) << error;
    EXPECT_NE(error.find(" (uid 65534), not to user root (uid 0) who runs the miner: whoever "
                         "planted it may know the mining key (if the file is yours: chown root " +
                         file + "; chmod 600 " + file + ")"),
              std::string::npos)
        << error;
}

TEST_F(MinerSecretTest, APathThatIsNoRegularFileIsRefusedSayingWhatItIs) {
    const std::string directory = path("a-directory");
    fs::create_directory(directory);
    const std::string fifo = path("a-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string kind;
    };
    const Case cases[] = {
        {directory, "a directory"},
        {fifo, "a named pipe (FIFO)"},
        {"/dev/null", "a character device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // In a child process: a FIFO opened for reading would wait for a writer for ever.
        TestSupport::ChildProcess child([&] { return errorOf(c.file); });
        // Exit 0 within 30 s shows that errorOf returned rather than waiting on the FIFO for a
        // writer. Its text comes back as the child's standard output.
        ASSERT_EQ(child.wait(30000), std::optional<int>(0)) << "still waiting on " << c.file;
        EXPECT_EQ(child.standardOutput(),
                  "miner secret file " + c.file + " is " + c.kind +
                      ", not a regular file (give --secret-file the rig's own secret file, or a "
                      "path where the miner can make a new one)");
    }
    // The refused paths are left as they were.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(directory));
}

TEST_F(MinerSecretTest, ASymbolicLinkIsFollowedOnlyToATargetThatPassesTheChecks) {
    const std::string good = path("good.key");
    writeSecretFile(good, 0600);
    const std::string toGood = path("to-good.key");
    fs::create_symlink(good, toGood);
    // A link to a good 0600 file loads with no warning.
    const MinerSecret secret = loadOrCreateMinerSecret(toGood);
    EXPECT_EQ(secret.secret, kLowerDigits);
    EXPECT_EQ(secret.warning, "");

    const std::string bad = path("bad.key");
    writeSecretFile(bad, 0666);
    const std::string toBad = path("to-bad.key");
    fs::create_symlink(bad, toBad);
    // The message names both the link and its target, and its chmod advice names the link as
    // given.
    EXPECT_EQ(errorOf(toBad), "miner secret file " + toBad + " (a link to " + bad +
                                  ") has mode 0666, writable by other users: whoever changes it "
                                  "chooses the mining key (fix: chmod 600 " +
                                  toBad + ")");

    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string toFifo = path("to-fifo.key");
    fs::create_symlink(fifo, toFifo);
    // Run in a child for the same reason as above: following the link to a FIFO could otherwise
    // block for ever.
    TestSupport::ChildProcess child([&] { return errorOf(toFifo); });
    ASSERT_EQ(child.wait(30000), std::optional<int>(0)) << "still waiting on the FIFO";
    EXPECT_EQ(child.standardOutput(),
              "miner secret file " + toFifo + " (a link to " + fifo +
                  ") is a named pipe (FIFO), not a regular file (give --secret-file the rig's own "
                  "secret file, or a path where the miner can make a new one)");
}

TEST_F(MinerSecretTest, UncreatableFileNamesThePath) {
    const std::string file = path("missing-directory/miner-secret.key");
    // The parent directory is missing, so creation fails and the message names the full path.
    EXPECT_EQ(errorOf(file), "cannot create miner secret file " + file);
}

// A file-size limit of 10 bytes makes the write stop part-way (EFBIG after a partial write).
// Runs in a child process so that the limit does not touch the test runner; nothing may be
// left behind, neither the secret file nor a temporary one.
TEST_F(MinerSecretTest, ShortWriteDeletesTheFileAndNamesThePath) {
    const std::string file = path();
    TestSupport::ChildProcess child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // 10 bytes is less than the 65 a secret file needs, so the write stops part-way. SIGXFSZ
        // is ignored first so that the write returns EFBIG instead of the signal ending the child.
        const struct rlimit limit = {10, 10};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? errorOf(file)
                                                      : std::string("setrlimit failed");
    });
    ASSERT_EQ(child.wait(60000), std::optional<int>(0)) << child.standardError();
    EXPECT_EQ(child.standardOutput(), "cannot write miner secret file " + file);
    // Zero entries: neither the partial secret file nor a temporary file survives.
    EXPECT_EQ(entryCount(), 0u);
}

// Several pairs of processes start at the same moment on one path: each pair ends with one
// complete file, both processes return its secret, and exactly one of them created it.
TEST_F(MinerSecretTest, RacingProcessesAgreeOnOneFile) {
    // 20 rounds, each on its own file name, to give the race many chances to interleave.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = path("race-" + std::to_string(round) + ".key");
        int start[2];  // both children wait until the parent closes its end
        ASSERT_EQ(::pipe(start), 0);
        const auto race = [&]() -> std::string {
            ::close(start[1]);
            char go;
            // Blocks until every write end is closed. Each child closes its own copy, and the
            // parent closes its copy after both forks, so read returns 0 in both children at about
            // the same moment.
            while (::read(start[0], &go, 1) > 0) {
            }
            try {
                const MinerSecret secret = loadOrCreateMinerSecret(file);
                // A report is the 64-character secret plus "C" for created or "L" for loaded, 65
                // characters in all. An error is reported as "E" followed by its message.
                return secret.secret + (secret.created ? "C" : "L");
            } catch (const std::exception& error) {
                return std::string("E") + error.what();
            }
        };
        // Both children are forked before the parent closes its ends, so each inherits the pipe.
        TestSupport::ChildProcess first(race);
        TestSupport::ChildProcess second(race);
        ::close(start[0]);
        ::close(start[1]);
        std::string reports[2];
        TestSupport::ChildProcess* children[2] = {&first, &second};
        for (int child = 0; child < 2; ++child) {
            EXPECT_EQ(children[child]->wait(60000), std::optional<int>(0));
            reports[child] = children[child]->standardOutput();
        }
        // Both reports must have the 65-character secret form.
        ASSERT_EQ(reports[0].size(), 65u) << reports[0];
        ASSERT_EQ(reports[1].size(), 65u) << reports[1];
        // Both processes agree on the secret, and exactly one reports having created it.
        EXPECT_EQ(reports[0].substr(0, 64), reports[1].substr(0, 64));
        EXPECT_NE(reports[0].back(), reports[1].back());  // one "C"reated, one "L"oaded
        // The file holds that one secret and a newline, with no partial or doubled write.
        EXPECT_EQ(read(file), reports[0].substr(0, 64) + "\n");
    }
    // One file per round and nothing else: no round left a temporary file behind.
    EXPECT_EQ(entryCount(), 20u);
}

}  // namespace
