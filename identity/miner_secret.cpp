#include "identity/miner_secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/string_tools.h"
#include "crypto/wipe.h"

namespace Identity {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSecretHexLength = 2 * kSecretBytes;
constexpr std::size_t kReadLimit = 256;  // characters read at most; the rest is ignored
constexpr mode_t kFileMode = 0600;
constexpr unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

std::string damagedMessage(const std::string& path) {
    return "miner secret file is damaged: " + path +
           " (it must hold 64 hex characters; move it away and the miner makes a new one, with "
           "a new mining key)";
}

// The path as the lines name it: a symbolic link also names where it leads, since the checks
// are made on its target.
std::string shownPath(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) {
        return path;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? path : path + " (a link to " + target.string() + ")";
}

std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe (FIFO)";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// The account's name, or its number when it has none.
std::string accountName(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string userName(uid_t uid) {
    return "user " + accountName(uid) + " (uid " + std::to_string(uid) + ")";
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whoever can plant or change the secret file chooses the rig's mining key, and whoever can
// read it knows it: the file must be a regular file of the user the miner runs as, writable by
// nobody else. Throws the refusal; returns the warning for a file others can read ("" if none).
std::string checkOwnFile(const struct stat& info, const std::string& path) {
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error("miner secret file " + shownPath(path) + " is " +
                                 fileKind(info.st_mode) +
                                 ", not a regular file (give --secret-file the rig's own secret "
                                 "file, or a path where the miner can make a new one)");
    }
    const uid_t self = ::geteuid();
    if (info.st_uid != self) {
        throw std::runtime_error(
            "miner secret file " + shownPath(path) + " belongs to " + userName(info.st_uid) +
            ", not to " + userName(self) +
            " who runs the miner: whoever planted it may know the mining key (if the file is "
            "yours: chown " +
            accountName(self) + " " + path + "; chmod 600 " + path + ")");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error("miner secret file " + shownPath(path) + " has mode " +
                                 octalMode(info.st_mode) +
                                 ", writable by other users: whoever changes it chooses the "
                                 "mining key (fix: chmod 600 " +
                                 path + ")");
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return "warning: miner secret file " + shownPath(path) + " has mode " +
               octalMode(info.st_mode) +
               ", readable by other users: whoever reads it knows the mining key (fix: chmod "
               "600 " +
               path + ")";
    }
    return "";
}

// Closes the descriptor on every path out of a scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

MinerSecret readSecret(const FileDescriptor& file, const std::string& path) {
    char buffer[kReadLimit];
    std::size_t size = 0;
    while (size < kReadLimit) {
        const ssize_t n = ::read(file.get(), buffer + size, kReadLimit - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // end of file; a read error leaves what was read so far
        }
        size += static_cast<std::size_t>(n);
    }
    std::string text(buffer, size);
    Crypto::wipe(buffer, sizeof(buffer));

    if (text.size() > 2 && std::memcmp(text.data(), kByteOrderMark, 3) == 0) {
        text.erase(0, 3);
    }
    while (!text.empty() && isWhiteSpace(text.back())) {
        text.pop_back();
    }
    bool valid = text.size() == kSecretHexLength;
    bool allZero = true;
    for (char& c : text) {
        valid = valid && isHexDigit(c);
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        allZero = allZero && c == '0';
    }
    if (!valid || allZero) {
        throw std::runtime_error(damagedMessage(path));
    }
    return MinerSecret{text, false, ""};
}

// Writes everything, continuing after partial writes and EINTR; false on a zero-byte write or
// any other error.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string newSecretHex() {
    unsigned char raw[kSecretBytes];
    if (RAND_bytes(raw, static_cast<int>(sizeof(raw))) != 1) {
        Crypto::wipe(raw, sizeof(raw));
        throw std::runtime_error("system random generator unavailable");
    }
    std::string hex = Common::toHex(raw, sizeof(raw));
    Crypto::wipe(raw, sizeof(raw));
    return hex;
}

enum class CreateResult { CREATED, EXISTS };

// Creates `target` exclusively (mode 0600) with `content` flushed to disk; deletes it again when
// writing fails. Messages name the secret file `path`.
CreateResult writeNewFile(const std::string& target, const std::string& path,
                          const std::string& content) {
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (!file.valid()) {
        if (errno == EEXIST) {
            return CreateResult::EXISTS;
        }
        throw std::runtime_error("cannot create miner secret file " + path);
    }
    const bool written =
        writeAll(file.get(), content.data(), content.size()) && ::fsync(file.get()) == 0;
    file.close();
    if (!written) {
        ::unlink(target.c_str());
        throw std::runtime_error("cannot write miner secret file " + path);
    }
    return CreateResult::CREATED;
}

// The complete file is first written and flushed under a private temporary name and then
// linked to the path, which fails when the path exists. The path therefore appears only with
// its full content: a second rig starting at the same moment never reads a half-written file.
// File systems without hard links get the file created directly at the path.
CreateResult createSecretFile(const std::string& path, const std::string& secretHex) {
    const std::string content = secretHex + "\n";
    const std::string temporaryPath =
        path + ".new-" + std::to_string(::getpid()) + "-" + newSecretHex().substr(0, 16);
    if (writeNewFile(temporaryPath, path, content) != CreateResult::CREATED) {
        throw std::runtime_error("cannot create miner secret file " + path);
    }
    const int linked = ::link(temporaryPath.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporaryPath.c_str());
    if (linked == 0) {
        return CreateResult::CREATED;
    }
    if (linkError == EEXIST) {
        return CreateResult::EXISTS;
    }
    if (linkError == EPERM || linkError == EOPNOTSUPP) {
        return writeNewFile(path, path, content);
    }
    throw std::runtime_error("cannot create miner secret file " + path);
}

}  // namespace

MinerSecret loadOrCreateMinerSecret(const std::string& path) {
    for (int pass = 0; pass < 2; ++pass) {
        // A path that is there but not a regular file is refused before it is opened: opening a
        // FIFO would wait for a writer, and a device may act on being opened.
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            checkOwnFile(info, path);
        }
        {
            // The opened file is checked again: it is what is read, whatever the path now names.
            FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (file.valid()) {
                if (::fstat(file.get(), &info) != 0) {
                    throw std::runtime_error("cannot read miner secret file " + path);
                }
                const std::string warning = checkOwnFile(info, path);
                MinerSecret secret = readSecret(file, path);
                secret.warning = warning;
                return secret;
            }
        }
        const std::string secretHex = newSecretHex();
        if (createSecretFile(path, secretHex) == CreateResult::CREATED) {
            return MinerSecret{secretHex, true, ""};
        }
        // Another process created the file in between: read it on the next pass.
    }
    throw std::runtime_error("miner secret file appeared while creating it; start the miner again");
}

}  // namespace Identity
