#include "tests/support/silent_name_server.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"

namespace TestSupport {

namespace {

// The child's status when the private name service cannot be made (the usual "skipped" status).
constexpr int kUnavailableStatus = 77;
// How often the reader looks whether it should end.
constexpr int kReaderPollMs = 50;

std::string failure(const std::string& what) {
    // It reads errno, so it must be called right after the failing call; the constructor builds
    // its message before close for that reason.
    return what + ": " + std::strerror(errno);
}

bool bringLoopbackUp() {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(descriptor, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // The current flags are read first and only the up and running bits are added, so the
        // others are kept.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(descriptor, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(descriptor);
    return up;
}

// Moves the calling process into new mount and network namespaces and lays the name service
// files of `directory` over the system's; returns why it could not, or an empty text.
std::string enterPrivateNameService(const TemporaryDirectory& directory, int timeoutSeconds) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return failure("unshare(CLONE_NEWNS | CLONE_NEWNET)");
    }
    // Nothing mounted from here on may show outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("making / a private mount");
    }
    const std::pair<std::string, std::string> files[] = {
        {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSeconds) +
                            " attempts:1\n"},
        {"hosts", "127.0.0.1 localhost\n"},
        // Whatever the machine uses besides (a caching daemon, mDNS), names go to DNS here.
        {"nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& [name, content] : files) {
        const std::string source = directory.write(name, content);
        const std::string target = "/etc/" + name;
        // Each file is written to the temporary directory and bind-mounted over its /etc
        // counterpart, so every name lookup in the child reads these contents.
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return failure("bind-mounting over " + target);
        }
    }
    if (!bringLoopbackUp()) {
        return failure("bringing up the loopback interface");
    }
    return "";
}

void writeError(const std::string& text) {
    std::cerr << text << std::endl;
}

}  // namespace

SilentNameServer::SilentNameServer() {
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const std::string message = failure("cannot bind UDP 127.0.0.1:53");
        if (socket >= 0) {
            ::close(socket);
        }
        throw std::runtime_error(message);
    }
    // The thread starts only after a successful bind, so readLoop never sees an unbound socket.
    reader = std::thread([this] { readLoop(); });
}

SilentNameServer::~SilentNameServer() {
    stopping.store(true);
    // The join comes before close so the reader never polls a closed descriptor; it sees
    // `stopping` within one 50 ms poll.
    reader.join();
    ::close(socket);
}

void SilentNameServer::readLoop() {
    char buffer[4096];
    while (!stopping.load()) {
        pollfd entry{socket, POLLIN, 0};
        // A timeout or a failed poll only loops back to check `stopping`.
        if (::poll(&entry, 1, kReaderPollMs) <= 0) {
            continue;
        }
        if (::recv(socket, buffer, sizeof buffer, 0) > 0) {
            // Each datagram counts as one query; nothing is sent back, so the resolver waits out
            // its time-out.
            received.fetch_add(1);
        }
    }
}

bool SilentNameServer::waitForQueries(std::uint64_t count, int timeoutMs) const {
    return waitUntil([this, count] { return received.load() >= count; }, timeoutMs);
}

SilentNameServerRun runBehindSilentNameServer(
    int resolverTimeoutSeconds, const std::function<std::string(SilentNameServer&)>& body,
    int timeoutMs) {
    SilentNameServerRun run;
    // Checked in the parent, so a run without root reports why without starting a child and keeps
    // status -1.
    if (::geteuid() != 0) {
        run.unavailable = "needs root for private mount and network namespaces";
        return run;
    }
    TemporaryDirectory directory("qor-name-service");
    ChildProcess child([&]() -> std::string {
        const std::string refused = enterPrivateNameService(directory, resolverTimeoutSeconds);
        if (!refused.empty()) {
            // std::endl flushes the message before _exit, which ends the child at once with the
            // skip status and runs no destructors or exit handlers.
            writeError(refused);
            ::_exit(kUnavailableStatus);
        }
        try {
            SilentNameServer server;
            return body(server);
        } catch (const std::exception& error) {
            // The message is written here and the exception is rethrown, so ChildProcess decides
            // how the child ends.
            writeError(error.what());
            throw;
        }
    });
    const std::optional<int> status = child.wait(timeoutMs);
    // -1 when the child has not ended within timeoutMs.
    run.status = status.value_or(-1);
    run.output = child.standardOutput();
    run.error = child.standardError();
    // Status 77 is read as the private name service failing, with the child's standard error as
    // the reason.
    if (run.status == kUnavailableStatus) {
        run.unavailable = "no private name service: " + run.error;
    }
    return run;
}

std::size_t processThreadCount() {
    std::size_t count = 0;
    // /proc/self/task holds one entry per thread of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::string lookupEndedFinding(std::size_t threadsBefore) {
    // Polls for up to 30000 ms until the thread count is back to threadsBefore.
    const bool ended = waitUntil([&] { return processThreadCount() == threadsBefore; }, 30000);
    return std::string("lookup_ended=") + (ended ? "1" : "0") + "\n";
}

std::string finding(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        // A prefix test that includes "=": with report "ab=2\na=1", name "a" skips "ab=2" and
        // returns "1"; the first matching line wins.
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

long long findingNumber(const std::string& report, const std::string& name) {
    const std::string text = finding(report, name);
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        // The whole text must be a number: "12" gives 12, "12ms" gives -1, and a missing finding
        // ("") makes std::stoll throw, which also gives -1.
        return used == text.size() ? value : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace TestSupport
