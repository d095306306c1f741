#pragma once

// A child process started by a test: a program (fork and exec), or a function run in a forked
// copy of the test process. Standard input reads /dev/null; standard output and standard error
// are collected by two reader threads. The child is killed and reaped when the object goes, and
// it is killed as well when the thread that started it ends (a crashed or killed test process
// leaves no child behind), so start it from the thread that owns the object.
// Output reads and the waits for output are safe from any thread; wait() and the destructor
// belong to the owning thread.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class ChildProcess {
  public:
    // Starts the program `arguments[0]` (a path) with the arguments and the test's environment,
    // in which `environment` ("NAME=value" entries) adds or replaces variables. Throws
    // std::runtime_error when no process can be made; a program that cannot be executed ends
    // with status 127.
    explicit ChildProcess(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {});
    // Runs `body` in a forked copy of the test process (for what must not touch the test process
    // itself, such as resource limits) and writes what it returns to the child's standard
    // output; the child then ends with status 0, or 1 when that write fails, or 2 when `body`
    // throws.
    explicit ChildProcess(const std::function<std::string()>& body);
    // Kills the child if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    void signal(int signalNumber) const;

    // The exit status once the child has ended within `timeoutMs`; empty otherwise. A child
    // ended by a signal reports 128 + the signal number. Once it is known, all of the child's
    // output has been read.
    std::optional<int> wait(int timeoutMs);

    std::string standardOutput() const;
    std::string standardError() const;
    // Waits until standard output (or error) holds `text`; false after `timeoutMs`.
    bool waitForOutput(const std::string& text, int timeoutMs) const;
    bool waitForError(const std::string& text, int timeoutMs) const;

    // VmRSS of the running child in KiB, from /proc; 0 when it cannot be read.
    std::uint64_t residentKiB() const;

  private:
    // Makes the pipes, forks, runs `inChild` in the child (which must not return) and starts
    // the readers in the parent.
    void start(const std::function<void()>& inChild);
    void readInto(int descriptor, std::string& target);
    // Waits until both output pipes reached their end (the child and its children closed them).
    void joinReaders();
    bool waitFor(std::string ChildProcess::*target, const std::string& text, int timeoutMs) const;

    pid_t childPid = -1;
    std::optional<int> exitStatus;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string out;
    std::string err;
    std::thread outReader;
    std::thread errReader;
};

}  // namespace TestSupport
