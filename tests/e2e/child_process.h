#pragma once

// A program started by a test through fork/exec, with its standard output and standard error
// collected by reader threads. Waits and output reads are thread-safe.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
  public:
    // Starts `arguments[0]` with the arguments; throws std::runtime_error if it cannot start.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    // Kills the program if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    void signal(int signalNumber) const;

    // The exit status once the program has ended within `timeoutMs`; empty otherwise. A program
    // ended by a signal reports 128 + the signal number.
    std::optional<int> wait(int timeoutMs);

    std::string standardOutput() const;
    std::string standardError() const;
    // Waits until standard output (or error) holds `text`; false after `timeoutMs`.
    bool waitForOutput(const std::string& text, int timeoutMs) const;
    bool waitForError(const std::string& text, int timeoutMs) const;

    // VmRSS of the running program in KiB, from /proc; 0 when it cannot be read.
    std::uint64_t residentKiB() const;

  private:
    void readInto(int descriptor, std::string& target);
    // Waits until both output pipes reached their end (the program and its children closed them).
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
