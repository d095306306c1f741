// The monitoring web configuration reader on any file content: only WebConfigError may leave
// it. TLS files named in it are not loaded here (that needs real files, checked by the tests).
#include <string>

#include "monitoring/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        Monitoring::parseWebConfig(std::string(reinterpret_cast<const char*>(data), size), "/etc");
    } catch (const Monitoring::WebConfigError&) {
    }
    return 0;
}
