#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

namespace {

using TestSupport::ChildProcess;

// True once `pid` is gone or only a zombie waiting for a reaper that is not the test.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t name = line.rfind(')');
    return name != std::string::npos && line.substr(name + 2, 1) == "Z";
}

TEST(ChildProcess, ProgramGetsArgumentsEnvironmentAndNoInput) {
    // `cat` reads standard input to its end: it only returns when that is /dev/null.
    ChildProcess child({"/bin/sh", "-c",
                        "cat; printf '%s|%s|%s' \"$1\" \"$QOR_ADDED\" \"$HOME\"; "
                        "printf problem >&2; exit 3",
                        "sh", "first argument"},
                       {"QOR_ADDED=a=b", "HOME=/replaced"});
    EXPECT_EQ(child.wait(20000), std::optional<int>(3));
    EXPECT_EQ(child.standardOutput(), "first argument|a=b|/replaced");
    EXPECT_EQ(child.standardError(), "problem");
}

TEST(ChildProcess, MissingProgramEndsWithStatus127) {
    ChildProcess child({"/nonexistent/qor-program"});
    EXPECT_EQ(child.wait(20000), std::optional<int>(127));
}

TEST(ChildProcess, WaitsHaveDeadlinesAndASignalEndsTheProgram) {
    ChildProcess child({"/bin/sh", "-c", "echo ready; exec sleep 30"});
    EXPECT_TRUE(child.waitForOutput("ready\n", 20000));
    EXPECT_FALSE(child.waitForError("anything", 50));
    EXPECT_EQ(child.wait(50), std::nullopt);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20000), std::optional<int>(128 + SIGTERM));
}

TEST(ChildProcess, DestructionKillsAndReapsTheProgram) {
    pid_t pid = -1;
    {
        ChildProcess child({"/bin/sleep", "30"});
        pid = child.pid();
        ASSERT_GT(pid, 0);
    }
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, FunctionRunsInAnotherProcess) {
    int touched = 0;
    ChildProcess child([&] {
        touched = 1;
        return std::to_string(::getpid());
    });
    EXPECT_EQ(child.wait(20000), std::optional<int>(0));
    EXPECT_NE(child.standardOutput(), std::to_string(::getpid()));
    EXPECT_EQ(touched, 0);

    ChildProcess throwing([]() -> std::string { throw std::runtime_error("no report"); });
    EXPECT_EQ(throwing.wait(20000), std::optional<int>(2));
    EXPECT_EQ(throwing.standardOutput(), "");
}

// A test process that ends without its destructors (a crash, a kill) takes its children along.
TEST(ChildProcess, ProgramEndsWithTheProcessThatStartedIt) {
    ChildProcess parent([] {
        // Never destroyed: only the end of this process can stop the program.
        auto* sleeper = new ChildProcess({"/bin/sleep", "30"});
        return std::to_string(sleeper->pid());
    });
    ASSERT_EQ(parent.wait(20000), std::optional<int>(0));
    const pid_t sleeper = static_cast<pid_t>(std::stol(parent.standardOutput()));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return ended(sleeper); }, 10000))
        << "the program outlived the process that started it";
}

}  // namespace
