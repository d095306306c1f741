#pragma once

// Shared by the fuzz targets: the input as text, and a file holding it for the readers that
// take a path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace Fuzz {

inline std::string text(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// This process's scratch file, removed when the fuzzer exits.
struct ScratchFile {
    std::string path = "/tmp/qor-fuzz-input-" + std::to_string(getpid());
    ~ScratchFile() { unlink(path.c_str()); }
};

// Writes the input to the scratch file and returns its path.
inline const std::string& writeInputFile(const uint8_t* data, std::size_t size) {
    static const ScratchFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return file.path;
}

}  // namespace Fuzz
