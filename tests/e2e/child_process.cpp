/*
 * Runs a program as a child process and captures its standard output and error. The constructor
 * forks and execs, then starts one thread per pipe that appends output to a string under the
 * shared mutex and signals the condition variable that waitForOutput and waitForError wait on.
 * wait polls waitpid and stores the exit status; the destructor kills a child that is still
 * running, then joins the readers.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int outPipe[2];
    int errPipe[2];
    // With O_CLOEXEC the original pipe descriptors close at exec. The child keeps only the copies
    // made by dup2 as stdout and stderr, so the readers reach end of file once those copies and
    // the parent's write ends are closed.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    // The argv entries point into the caller's strings, which stay alive until execv. execv does
    // not search PATH, so arguments[0] must be a path to the program.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    childPid = ::fork();
    if (childPid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, a failed execv ends with _exit(127), which skips the parent's cleanup
    // handlers; wait later reports 127.
    if (childPid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Each reader owns its read end and runs until read returns 0 or an error, then closes the
    // descriptor.
    outReader = std::thread([this, fd = outPipe[0]] { readInto(fd, out); });
    errReader = std::thread([this, fd = errPipe[0]] { readInto(fd, err); });
}

ChildProcess::~ChildProcess() {
    // wait(0) checks once without sleeping. If the child is still running it is killed and waited
    // on for up to 10 s, after which joinReaders joins any reader that wait has not already
    // joined.
    if (!wait(0)) {
        ::kill(childPid, SIGKILL);
        wait(10000);
    }
    joinReaders();
}

// Checking joinable first lets this be called both from wait and from the destructor; the second
// call does nothing.
void ChildProcess::joinReaders() {
    if (outReader.joinable()) {
        outReader.join();
    }
    if (errReader.joinable()) {
        errReader.join();
    }
}

void ChildProcess::signal(int signalNumber) const {
    ::kill(childPid, signalNumber);
}

// A timeout of 0 checks once; otherwise the child is polled every 5 ms. The status is stored
// because waitpid reports the child only once, and later calls return the stored value. A child
// killed by a signal gives 128 plus the signal number, so SIGKILL gives 137.
std::optional<int> ChildProcess::wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (exitStatus) {
            return exitStatus;
        }
        int status = 0;
        const pid_t done = ::waitpid(childPid, &status, WNOHANG);
        if (done == childPid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The program has ended: take the rest of its output before reporting, so that a
            // caller never reads output that the readers have not caught up with yet.
            joinReaders();
            return exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A read of 0 at end of file or a negative result on error ends the loop. Each chunk is appended
// under the mutex and then announced to every waiter.
void ChildProcess::readInto(int descriptor, std::string& target) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            target.append(buffer, static_cast<std::size_t>(got));
        }
        changed.notify_all();
    }
    ::close(descriptor);
}

std::string ChildProcess::standardOutput() const {
    std::lock_guard<std::mutex> lock(mutex);
    return out;
}

std::string ChildProcess::standardError() const {
    std::lock_guard<std::mutex> lock(mutex);
    return err;
}

// The predicate is tested before sleeping and after every wake, so text that has already arrived
// returns true at once. The function returns false if the text is still missing at the timeout.
// The member pointer selects out or err.
bool ChildProcess::waitFor(std::string ChildProcess::*target, const std::string& text,
                           int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return (this->*target).find(text) != std::string::npos; });
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitFor(&ChildProcess::out, text, timeoutMs);
}

bool ChildProcess::waitForError(const std::string& text, int timeoutMs) const {
    return waitFor(&ChildProcess::err, text, timeoutMs);
}

// Parses a line such as "VmRSS:   1234 kB": stoull skips the leading spaces and stops at the unit,
// giving 1234. Returns 0 when no VmRSS line is found.
std::uint64_t ChildProcess::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(childPid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}
