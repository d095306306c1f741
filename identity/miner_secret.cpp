#include "identity/miner_secret.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/rand.h>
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
    return MinerSecret{text, false};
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
        {
            FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (file.valid()) {
                return readSecret(file, path);
            }
        }
        const std::string secretHex = newSecretHex();
        if (createSecretFile(path, secretHex) == CreateResult::CREATED) {
            return MinerSecret{secretHex, true};
        }
        // Another process created the file in between: read it on the next pass.
    }
    throw std::runtime_error("miner secret file appeared while creating it; start the miner again");
}

}  // namespace Identity
