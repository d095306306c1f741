/*
 * Starts a child process by forking, and either execs a program with the test's environment plus
 * any changes, or runs a function whose returned text becomes the child's standard output.
 * Standard input comes from /dev/null. Standard output and standard error travel through
 * close-on-exec pipes to two reader threads, which append to strings under one mutex and notify a
 * condition variable that waitFor blocks on. wait polls waitpid, keeps the status once it is
 * known, and joins the readers so the collected output is complete. The destructor kills a child
 * that is still running and reaps it, then joins the readers.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace TestSupport {

namespace {

// An entry without '=' is its own name, since find gives npos and substr then takes the whole
// text.
std::string variableName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The test's environment with `changes` added, each replacing a variable of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        bool replaced = false;
        for (const std::string& change : changes) {
            // Every change is compared. For example, "HOME=/replaced" matches "HOME=/root" by the
            // name "HOME", so the inherited entry is dropped and the change is appended below.
            // Changes that share a name are all appended.
            replaced = replaced || variableName(change) == variableName(variable);
        }
        if (!replaced) {
            merged.push_back(variable);
        }
    }
    merged.insert(merged.end(), changes.begin(), changes.end());
    return merged;
}

// The result points into the buffers of `texts`, ends with the null that execve requires, and is
// valid only while `texts` lives unchanged. The reference is non-const so that data() gives char*.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Partial writes are resumed where they stopped and EINTR is retried. A write that returns zero or
// fails otherwise gives false.
bool writeAll(int descriptor, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    if (arguments.empty()) {
        throw std::runtime_error("no program to start");
    }
    // Everything the child needs is made before the fork: the child only calls exec.
    std::vector<std::string> argumentTexts = arguments;
    std::vector<std::string> variables = mergedEnvironment(environment);
    const std::vector<char*> argv = pointers(argumentTexts);
    const std::vector<char*> envp = pointers(variables);
    // The lambda refers to these locals, but it only runs in the child, on the child's copy of
    // them. If execve returns, start's _exit(127) ends the child.
    start([&] { ::execve(argv[0], argv.data(), envp.data()); });
}

ChildProcess::ChildProcess(const std::function<std::string()>& body) {
    // `body` runs in the child, so anything it changes through its captures changes only the
    // child's memory.
    start([&body] {
        int status = 0;
        try {
            status = writeAll(STDOUT_FILENO, body()) ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    });
}

void ChildProcess::start(const std::function<void()>& inChild) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the parent's pipe ends out of an exec'd program. The dup2 copies onto
    // descriptors 0–2 do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    // If this open fails, no fork is tried and the error path below closes the pipes.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The pid is taken before the fork so that the child can tell whether its parent has already
    // gone.
    const pid_t parent = ::getpid();
    childPid = input < 0 ? -1 : ::fork();
    if (childPid < 0) {
        // Only the descriptors that were opened are closed; `input` may be -1.
        for (int descriptor : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], input}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        throw std::runtime_error("cannot start a child process");
    }
    if (childPid == 0) {
        // Ends with the starting thread; that thread may have ended before this took effect.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(input, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        inChild();
        ::_exit(127);
    }
    ::close(input);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outReader = std::thread([this, fd = outPipe[0]] { readInto(fd, out); });
    errReader = std::thread([this, fd = errPipe[0]] { readInto(fd, err); });
}

ChildProcess::~ChildProcess() {
    // wait(0) checks exactly once. A live child gets SIGKILL and up to ten seconds to be reaped.
    if (!wait(0)) {
        ::kill(childPid, SIGKILL);
        wait(10000);
    }
    joinReaders();
}

// The joinable checks let wait and the destructor both call this.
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

// waitpid can reap a child only once, so the first status found is stored and returned by every
// later call. A timeout of 0 checks once.
std::optional<int> ChildProcess::wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (exitStatus) {
            return exitStatus;
        }
        int status = 0;
        const pid_t done = ::waitpid(childPid, &status, WNOHANG);
        if (done == childPid) {
            // For example, SIGTERM (15) is reported as 143.
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The child has ended: take the rest of its output before reporting, so that a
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

// Reads until end of file or a failure other than EINTR, then closes its end.
void ChildProcess::readInto(int descriptor, std::string& target) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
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

// The member pointer selects `out` or `err`. The text is searched under the mutex on each
// notification, and the predicate's value is returned at the deadline.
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

std::uint64_t ChildProcess::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(childPid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line looks like "VmRSS:   1234 kB". stoull skips the spaces and stops at " kB", giving
        // 1234.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

}  // namespace TestSupport
