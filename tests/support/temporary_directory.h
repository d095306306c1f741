#pragma once

// A private directory for the files of a test, made under the system's temporary directory and
// removed with everything in it when the object goes. Not thread-safe while files are written;
// the paths may be read from any thread.

#include <string>

namespace TestSupport {

class TemporaryDirectory {
  public:
    // Makes "<temporary directory>/<prefix>-XXXXXX" with a unique ending, readable by its owner
    // only; throws std::runtime_error when it cannot.
    explicit TemporaryDirectory(const std::string& prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return directory; }
    // The path of `name` inside the directory; nothing is made.
    std::string file(const std::string& name) const;
    // Writes `content` (bytes as they are) to `name` inside the directory and returns its path;
    // throws std::runtime_error when it cannot.
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::string directory;
};

}  // namespace TestSupport
