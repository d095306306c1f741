#include "app/ca_file_check.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pool/tls_context.h"

using Tavrin::PoolEndpoint;

namespace App {

void checkCaFile(const PoolEndpoint& endpoint) {
    if (!endpoint.useTls || endpoint.caFile.empty()) {
        return;
    }
    const std::string& path = endpoint.caFile;
    std::ifstream file(path, std::ios::binary);
    std::error_code error;
    // A directory opens like a file but reads as nothing.
    if (!file || std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("cannot read CA file " + path);
    }
    try {
        // The same trust store every pool connection builds; a failure here would otherwise
        // only show as endless reconnects.
        Tavrin::makeTlsClientContext(path, std::string(), true);
    } catch (const std::exception&) {
        throw std::runtime_error("cannot load CA file " + path + ": no usable PEM certificate");
    }
}

}  // namespace App
